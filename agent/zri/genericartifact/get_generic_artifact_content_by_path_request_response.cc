/*
 * Field tables and text forms for fetching an artifact's bytes. The request is laid out like the
 * metadata lookup: three mandatory path members and an optional request-id header. The response
 * takes its body as a binary stream instead of decoded JSON, next to the etag and request-id
 * headers.
 */
#include "agent/zri/genericartifact/get_generic_artifact_content_by_path_request_response.h"

namespace tolvex::genericartifact {

const sdk::FieldTable& GetGenericArtifactContentByPathRequest::Fields() {
  using R = GetGenericArtifactContentByPathRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, RepositoryId, .contributesTo = "path", .name = "repositoryId", .mandatory = "true"),
      ZFIELD(R, ArtifactPath, .contributesTo = "path", .name = "artifactPath", .mandatory = "true"),
      ZFIELD(R, Version, .contributesTo = "path", .name = "version", .mandatory = "true"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetGenericArtifactContentByPathRequest::String() const {
  return sdk::PointerString(*this);
}

const sdk::FieldTable& GetGenericArtifactContentByPathResponse::Fields() {
  using R = GetGenericArtifactContentByPathResponse;
  // Content is tagged binary so the body stays a stream held by the BodyReader. As the header
  // notes, the caller must read that stream and close it.
  static const sdk::FieldTable table = {
      ZFIELD(R, Content, .presentIn = "body", .encoding = "binary"),
      ZFIELD(R, Etag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetGenericArtifactContentByPathResponse::String() const {
  return sdk::PointerString(*this);
}

}  // namespace tolvex::genericartifact
