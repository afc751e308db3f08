// The multipart upload operations: CreateMultipartUpload (POST .../u), UploadPart
// (PUT .../u/{objectName}?uploadId&uploadPartNum), CommitMultipartUpload (POST
// .../u/{objectName}?uploadId) and AbortMultipartUpload (DELETE .../u/{objectName}?uploadId),
// with the JSON records of their bodies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/retry.h"

namespace tolvex::objectstorage {

// The body of CreateMultipartUpload. Absent optional members stay out of the JSON.
struct CreateMultipartUploadDetails {
  std::string Object;                                          // "object"
  std::optional<std::string> ContentType;                      // "contentType"
  std::optional<std::string> ContentLanguage;                  // "contentLanguage"
  std::optional<std::string> ContentEncoding;                  // "contentEncoding"
  std::optional<std::map<std::string, std::string>> Metadata;  // "metadata"

  static const sdk::FieldTable& Fields();
};

// A multipart upload as the service describes it.
struct MultipartUpload {
  std::optional<std::string> Namespace;  // "namespace"
  std::optional<std::string> Bucket;     // "bucket"
  std::optional<std::string> Object;     // "object"
  std::optional<std::string> UploadId;   // "uploadId"

  static const sdk::FieldTable& Fields();
};

struct CreateMultipartUploadRequest {
  std::string NamespaceName;                                                 // path "namespaceName"
  std::string BucketName;                                                    // path "bucketName"
  objectstorage::CreateMultipartUploadDetails CreateMultipartUploadDetails;  // body (JSON)
  std::optional<std::string> IfMatch;                                        // header "if-match"
  std::optional<std::string> IfNoneMatch;         // header "if-none-match"
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct CreateMultipartUploadResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;   // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;         // header "zvk-request-id"
  std::optional<std::string> Location;             // header "location"
  objectstorage::MultipartUpload MultipartUpload;  // body (JSON)

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct UploadPartRequest {
  std::string NamespaceName;  // path "namespaceName"
  std::string BucketName;     // path "bucketName"
  std::string ObjectName;     // path "objectName"
  std::string UploadId;       // query "uploadId"
  int UploadPartNum = 0;      // query "uploadPartNum", 1-based
  // The part's length in bytes; header "Content-Length".
  std::optional<int64_t> ContentLength;
  // The part's bytes; a reopenable body (a file range) is read afresh by every attempt.
  std::shared_ptr<sdk::BodyReader> UploadPartBody;
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> IfMatch;             // header "if-match"
  std::optional<std::string> IfNoneMatch;         // header "if-none-match"
  std::optional<std::string> Expect;              // header "Expect"
  std::optional<std::string> ContentMD5;          // header "Content-MD5"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct UploadPartResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;        // header "zvk-request-id"
  std::optional<std::string> ZvkContentMd5;       // header "zvk-content-md5"
  std::optional<std::string> ETag;                // header "etag"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

// One part of a commit: its number and the etag the service returned for it.
struct CommitMultipartUploadPartDetails {
  int PartNum = 0;   // "partNum"
  std::string Etag;  // "etag"

  static const sdk::FieldTable& Fields();
};

struct CommitMultipartUploadDetails {
  std::vector<CommitMultipartUploadPartDetails> PartsToCommit;  // "partsToCommit"
  std::optional<std::vector<int>> PartsToExclude;               // "partsToExclude"

  static const sdk::FieldTable& Fields();
};

struct CommitMultipartUploadRequest {
  std::string NamespaceName;                                                 // path "namespaceName"
  std::string BucketName;                                                    // path "bucketName"
  std::string ObjectName;                                                    // path "objectName"
  std::string UploadId;                                                      // query "uploadId"
  objectstorage::CommitMultipartUploadDetails CommitMultipartUploadDetails;  // body (JSON)
  std::optional<std::string> IfMatch;                                        // header "if-match"
  std::optional<std::string> IfNoneMatch;         // header "if-none-match"
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct CommitMultipartUploadResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;        // header "zvk-request-id"
  std::optional<std::string> ZvkMultipartMd5;     // header "zvk-multipart-md5"
  std::optional<std::string> ETag;                // header "etag"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct AbortMultipartUploadRequest {
  std::string NamespaceName;                      // path "namespaceName"
  std::string BucketName;                         // path "bucketName"
  std::string ObjectName;                         // path "objectName"
  std::string UploadId;                           // query "uploadId"
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct AbortMultipartUploadResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkClientRequestId;  // header "zvk-client-request-id"
  std::optional<std::string> ZvkRequestId;        // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::objectstorage
