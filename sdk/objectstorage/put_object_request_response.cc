/*
 * Maps PutObject onto HTTP as field tables: each request member goes to a path segment, a header,
 * the binary body or a prefixed header collection, and each response member is read from a header.
 * Each table is built once and returned by reference, and String renders either struct through
 * sdk::PointerString.
 */
#include "sdk/objectstorage/put_object_request_response.h"

namespace tolvex::objectstorage {

const sdk::FieldTable& PutObjectRequest::Fields() {
  using R = PutObjectRequest;
  // A function-local static is initialized once, thread-safely, on the first call, so every caller
  // shares one table. Only the three path parts, Content-Length and the body are marked mandatory.
  // Each ZvkMeta key becomes a header named with the zvk-meta- prefix.
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .contributesTo = "path", .name = "objectName", .mandatory = "true"),
      ZFIELD(R, ContentLength, .contributesTo = "header", .name = "Content-Length",
             .mandatory = "true"),
      ZFIELD(R, PutObjectBody, .contributesTo = "body", .mandatory = "true", .encoding = "binary"),
      ZFIELD(R, IfMatch, .contributesTo = "header", .name = "if-match"),
      ZFIELD(R, IfNoneMatch, .contributesTo = "header", .name = "if-none-match"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, Expect, .contributesTo = "header", .name = "Expect"),
      ZFIELD(R, ContentMD5, .contributesTo = "header", .name = "Content-MD5"),
      ZFIELD(R, ContentType, .contributesTo = "header", .name = "Content-Type"),
      ZFIELD(R, ContentLanguage, .contributesTo = "header", .name = "Content-Language"),
      ZFIELD(R, ContentEncoding, .contributesTo = "header", .name = "Content-Encoding"),
      ZFIELD(R, ZvkMeta, .contributesTo = "header-collection", .prefix = "zvk-meta-"),
  };
  return table;
}

std::string PutObjectRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& PutObjectResponse::Fields() {
  using R = PutObjectResponse;
  // Every entry is read from a response header and none is marked mandatory, which matches the
  // optional members.
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
      ZFIELD(R, ContentMd5, .presentIn = "header", .name = "zvk-content-md5"),
      ZFIELD(R, ETag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, VersionId, .presentIn = "header", .name = "version-id"),
  };
  return table;
}

std::string PutObjectResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::objectstorage
