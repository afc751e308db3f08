// PutObject: PUT /n/{namespaceName}/b/{bucketName}/o/{objectName}, the object's bytes as the
// body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/retry.h"

namespace tolvex::objectstorage {

struct PutObjectRequest {
  std::string NamespaceName;  // path "namespaceName"
  std::string BucketName;     // path "bucketName"
  std::string ObjectName;     // path "objectName"
  // The body's length in bytes; header "Content-Length".
  std::optional<int64_t> ContentLength;
  // The object's bytes. A body that can be reopened (sdk::ReopenableBody, such as a file
  // range) is read afresh by every attempt; any other stream is good for one attempt only.
  std::shared_ptr<sdk::BodyReader> PutObjectBody;
  std::optional<std::string> IfMatch;                         // header "if-match"
  std::optional<std::string> IfNoneMatch;                     // header "if-none-match"
  std::optional<std::string> ZvkClientRequestId;              // header "zvk-client-request-id"
  std::optional<std::string> Expect;                          // header "Expect"
  std::optional<std::string> ContentMD5;                      // header "Content-MD5"
  std::optional<std::string> ContentType;                     // header "Content-Type"
  std::optional<std::string> ContentLanguage;                 // header "Content-Language"
  std::optional<std::string> ContentEncoding;                 // header "Content-Encoding"
  std::optional<std::map<std::string, std::string>> ZvkMeta;  // headers "zvk-meta-<name>"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct PutObjectResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;        // header "zvk-request-id"
  std::optional<std::string> ContentMd5;          // header "zvk-content-md5"
  std::optional<std::string> ETag;                // header "etag"
  std::optional<std::string> VersionId;           // header "version-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::objectstorage
