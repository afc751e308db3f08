// GetGenericArtifactByPath: GET
// /generic/repositories/{repositoryId}/artifactPaths/{artifactPath}/versions/{version} on the
// artifacts host (the artifact's metadata).
#pragma once

#include <optional>
#include <string>

#include "agent/zri/genericartifact/generic_artifact.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::genericartifact {

struct GetGenericArtifactByPathRequest {
  std::string RepositoryId;                 // path "repositoryId"
  std::string ArtifactPath;                 // path "artifactPath"
  std::string Version;                      // path "version"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct GetGenericArtifactByPathResponse : sdk::ZRIResponse {
  genericartifact::GenericArtifact GenericArtifact;  // body (JSON)
  std::optional<std::string> Etag;                   // header "etag"
  std::optional<std::string> ZvkRequestId;           // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::genericartifact
