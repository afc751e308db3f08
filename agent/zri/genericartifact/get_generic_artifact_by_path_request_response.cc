/*
 * Field tables and text forms for the request and response of the artifact-metadata lookup. The
 * request table puts the three identifiers in the URL path and the optional request id in a
 * header. The response table takes the decoded artifact from the body, and the etag and request id
 * from headers.
 */
#include "agent/zri/genericartifact/get_generic_artifact_by_path_request_response.h"

namespace tolvex::genericartifact {

const sdk::FieldTable& GetGenericArtifactByPathRequest::Fields() {
  using R = GetGenericArtifactByPathRequest;
  // The three path members are marked mandatory. Only the header member is optional, which matches
  // its std::optional type in the request struct.
  static const sdk::FieldTable table = {
      ZFIELD(R, RepositoryId, .contributesTo = "path", .name = "repositoryId", .mandatory = "true"),
      ZFIELD(R, ArtifactPath, .contributesTo = "path", .name = "artifactPath", .mandatory = "true"),
      ZFIELD(R, Version, .contributesTo = "path", .name = "version", .mandatory = "true"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetGenericArtifactByPathRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& GetGenericArtifactByPathResponse::Fields() {
  using R = GetGenericArtifactByPathResponse;
  // The body member has no name because it stands for the whole JSON body rather than one keyed
  // member of it.
  static const sdk::FieldTable table = {
      ZFIELD(R, GenericArtifact, .presentIn = "body"),
      ZFIELD(R, Etag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetGenericArtifactByPathResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::genericartifact
