/*
 * Field tables for the four multipart-upload calls and their JSON details records. Each entry ties
 * a member to where it travels: path segment, query parameter, request header, or JSON body built
 * from a details record's json keys; on responses, headers and JSON body. Create returns a
 * MultipartUpload whose uploadId the upload-part, commit and abort requests each carry as the
 * uploadId query parameter. Commit names the parts to keep by part number and etag.
 */
#include "sdk/objectstorage/multipart_upload_request_response.h"

namespace tolvex::objectstorage {

// mandatory is a string, "true" or "false"; only Object is required here, and the content headers
// and metadata may be left out.
const sdk::FieldTable& CreateMultipartUploadDetails::Fields() {
  using R = CreateMultipartUploadDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, Object, .json = "object", .mandatory = "true"),
      ZFIELD(R, ContentType, .json = "contentType", .mandatory = "false"),
      ZFIELD(R, ContentLanguage, .json = "contentLanguage", .mandatory = "false"),
      ZFIELD(R, ContentEncoding, .json = "contentEncoding", .mandatory = "false"),
      ZFIELD(R, Metadata, .json = "metadata", .mandatory = "false"),
  };
  return table;
}

// Decoded from the create response's JSON body; all four keys are required, and its UploadId is
// what the later calls send back.
const sdk::FieldTable& MultipartUpload::Fields() {
  using R = MultipartUpload;
  static const sdk::FieldTable table = {
      ZFIELD(R, Namespace, .json = "namespace", .mandatory = "true"),
      ZFIELD(R, Bucket, .json = "bucket", .mandatory = "true"),
      ZFIELD(R, Object, .json = "object", .mandatory = "true"),
      ZFIELD(R, UploadId, .json = "uploadId", .mandatory = "true"),
  };
  return table;
}

// No object name in the path: the object is named inside the JSON details body instead, unlike the
// other three requests.
const sdk::FieldTable& CreateMultipartUploadRequest::Fields() {
  using R = CreateMultipartUploadRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, CreateMultipartUploadDetails, .contributesTo = "body", .mandatory = "true"),
      ZFIELD(R, IfMatch, .contributesTo = "header", .name = "if-match"),
      ZFIELD(R, IfNoneMatch, .contributesTo = "header", .name = "if-none-match"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
  };
  return table;
}

std::string CreateMultipartUploadRequest::String() const { return sdk::PointerString(*this); }

// Location comes from a header, while MultipartUpload has no name because the whole JSON body
// decodes into it.
const sdk::FieldTable& CreateMultipartUploadResponse::Fields() {
  using R = CreateMultipartUploadResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
      ZFIELD(R, Location, .presentIn = "header", .name = "location"),
      ZFIELD(R, MultipartUpload, .presentIn = "body"),
  };
  return table;
}

std::string CreateMultipartUploadResponse::String() const { return sdk::PointerString(*this); }

// The part goes as a binary body, a stream rather than JSON, with its length in the mandatory
// Content-Length header. Part number and upload id both travel as query parameters. Expect and
// Content-MD5 are optional headers.
const sdk::FieldTable& UploadPartRequest::Fields() {
  using R = UploadPartRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .contributesTo = "path", .name = "objectName", .mandatory = "true"),
      ZFIELD(R, UploadId, .contributesTo = "query", .name = "uploadId", .mandatory = "true"),
      ZFIELD(R, UploadPartNum, .contributesTo = "query", .name = "uploadPartNum",
             .mandatory = "true"),
      ZFIELD(R, ContentLength, .contributesTo = "header", .name = "Content-Length",
             .mandatory = "true"),
      ZFIELD(R, UploadPartBody, .contributesTo = "body", .mandatory = "true", .encoding = "binary"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, IfMatch, .contributesTo = "header", .name = "if-match"),
      ZFIELD(R, IfNoneMatch, .contributesTo = "header", .name = "if-none-match"),
      ZFIELD(R, Expect, .contributesTo = "header", .name = "Expect"),
      ZFIELD(R, ContentMD5, .contributesTo = "header", .name = "Content-MD5"),
  };
  return table;
}

std::string UploadPartRequest::String() const { return sdk::PointerString(*this); }

// Read back for the part just sent; the etag here is the kind of value
// CommitMultipartUploadPartDetails pairs with a part number.
const sdk::FieldTable& UploadPartResponse::Fields() {
  using R = UploadPartResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
      ZFIELD(R, ZvkContentMd5, .presentIn = "header", .name = "zvk-content-md5"),
      ZFIELD(R, ETag, .presentIn = "header", .name = "etag"),
  };
  return table;
}

std::string UploadPartResponse::String() const { return sdk::PointerString(*this); }

// One entry of the commit list: a part number and its etag, both required.
const sdk::FieldTable& CommitMultipartUploadPartDetails::Fields() {
  using R = CommitMultipartUploadPartDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, PartNum, .json = "partNum", .mandatory = "true"),
      ZFIELD(R, Etag, .json = "etag", .mandatory = "true"),
  };
  return table;
}

// Only partsToCommit is required; partsToExclude is optional.
const sdk::FieldTable& CommitMultipartUploadDetails::Fields() {
  using R = CommitMultipartUploadDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, PartsToCommit, .json = "partsToCommit", .mandatory = "true"),
      ZFIELD(R, PartsToExclude, .json = "partsToExclude", .mandatory = "false"),
  };
  return table;
}

// Uses the same path and uploadId query as an upload part, with the commit details as JSON body;
// uploadId selects which upload is committed.
const sdk::FieldTable& CommitMultipartUploadRequest::Fields() {
  using R = CommitMultipartUploadRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .contributesTo = "path", .name = "objectName", .mandatory = "true"),
      ZFIELD(R, UploadId, .contributesTo = "query", .name = "uploadId", .mandatory = "true"),
      ZFIELD(R, CommitMultipartUploadDetails, .contributesTo = "body", .mandatory = "true"),
      ZFIELD(R, IfMatch, .contributesTo = "header", .name = "if-match"),
      ZFIELD(R, IfNoneMatch, .contributesTo = "header", .name = "if-none-match"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
  };
  return table;
}

std::string CommitMultipartUploadRequest::String() const { return sdk::PointerString(*this); }

// zvk-multipart-md5 is read from a header alongside the etag.
const sdk::FieldTable& CommitMultipartUploadResponse::Fields() {
  using R = CommitMultipartUploadResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
      ZFIELD(R, ZvkMultipartMd5, .presentIn = "header", .name = "zvk-multipart-md5"),
      ZFIELD(R, ETag, .presentIn = "header", .name = "etag"),
  };
  return table;
}

std::string CommitMultipartUploadResponse::String() const { return sdk::PointerString(*this); }

// Abort has no body: the path and the uploadId query parameter say which upload ends.
const sdk::FieldTable& AbortMultipartUploadRequest::Fields() {
  using R = AbortMultipartUploadRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, NamespaceName, .contributesTo = "path", .name = "namespaceName",
             .mandatory = "true"),
      ZFIELD(R, BucketName, .contributesTo = "path", .name = "bucketName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .contributesTo = "path", .name = "objectName", .mandatory = "true"),
      ZFIELD(R, UploadId, .contributesTo = "query", .name = "uploadId", .mandatory = "true"),
      ZFIELD(R, ZvkClientRequestId, .contributesTo = "header", .name = "zvk-client-request-id"),
  };
  return table;
}

std::string AbortMultipartUploadRequest::String() const { return sdk::PointerString(*this); }

// Only the two request ids come back.
const sdk::FieldTable& AbortMultipartUploadResponse::Fields() {
  using R = AbortMultipartUploadResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkClientRequestId, .presentIn = "header", .name = "zvk-client-request-id"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string AbortMultipartUploadResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::objectstorage
