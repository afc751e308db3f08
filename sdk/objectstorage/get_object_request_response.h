// GetObject: GET /n/{namespaceName}/b/{bucketName}/o/{objectName} on the object storage host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/retry.h"

namespace tolvex::objectstorage {

struct GetObjectRequest {
  std::string NamespaceName;                      // path "namespaceName"
  std::string BucketName;                         // path "bucketName"
  std::string ObjectName;                         // path "objectName"
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  // Each field with its value, unset ones as <nil>.
  std::string String() const;
};

struct GetObjectResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;        // header "zvk-request-id"
  std::optional<std::string> ETag;                // header "etag"
  std::optional<int64_t> ContentLength;           // header "content-length"
  // The object's bytes, streamed from the connection; the caller reads and closes it.
  std::shared_ptr<sdk::BodyReader> Content;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::objectstorage
