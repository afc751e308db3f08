/*
 * Field tables for GetObject, which the SDK's request and response code walks. The request's three
 * mandatory names fill the path, and the optional client request id becomes a header;
 * RequestMetadata has no entry in the table. The response reads four headers and hands the body
 * over as an unread binary stream.
 */
#include "sdk/objectstorage/get_object_request_response.h"

namespace tolvex::objectstorage {

const sdk::FieldTable& GetObjectRequest::Fields() {
  using R = GetObjectRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .contributesTo = "path", .name = "objectName", .mandatory = "true"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
  };
  return table;
}

std::string GetObjectRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& GetObjectResponse::Fields() {
  using R = GetObjectResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
      ZFIELD(R, ETag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ContentLength, .presentIn = "header", .name = "content-length"),
      ZFIELD(R, Content, .presentIn = "body", .encoding = "binary"),
  };
  return table;
}

std::string GetObjectResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::objectstorage
