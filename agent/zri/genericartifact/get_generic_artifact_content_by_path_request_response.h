// GetGenericArtifactContentByPath: GET
// /generic/repositories/{repositoryId}/artifactPaths/{artifactPath}/versions/{version}/content
// on the generic artifacts content host (the artifact's bytes).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/retry.h"

namespace tolvex::genericartifact {

struct GetGenericArtifactContentByPathRequest {
  std::string RepositoryId;                 // path "repositoryId"
  std::string ArtifactPath;                 // path "artifactPath"
  std::string Version;                      // path "version"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct GetGenericArtifactContentByPathResponse : sdk::ZRIResponse {
  // The artifact's bytes, streamed from the connection; the caller reads and closes it.
  std::shared_ptr<sdk::BodyReader> Content;  // body (binary)
  std::optional<std::string> Etag;           // header "etag"
  std::optional<std::string> ZvkRequestId;   // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::genericartifact
