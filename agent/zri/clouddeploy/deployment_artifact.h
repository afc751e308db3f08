// One artifact to fetch before a deployment's steps run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_artifact_source.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentArtifact {
  std::optional<std::string> ArtifactType;  // kind of artifact, for messages only
  std::optional<std::string> DisplayName;   // name for messages
  // null when the member is absent or JSON null.
  std::shared_ptr<DeploymentArtifactSource> ArtifactSource;

  static const sdk::FieldTable& Fields();
  // Members "artifactType", "displayName", "artifactSource".
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::clouddeploy
