// The deployment manifest: the document a command's content holds when it is a deployment.
//
// Parsing is lenient about what is there (every member may be absent; members the model does
// not define are ignored) and strict about how it is written: invalid JSON, or a member of the
// wrong JSON type anywhere (an integer member holding a fraction or a value outside int64
// included), fails the whole document. Deciding what an absent member means is the runner's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_artifact_collection.h"
#include "agent/zri/clouddeploy/deployment_spec.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentManifest {
  std::optional<std::string> PipelineId;    // identifier of the deployment pipeline
  std::optional<std::string> StageId;       // identifier of the pipeline stage
  std::optional<std::string> DeploymentId;  // identifier of the deployment
  std::optional<DeploymentArtifactCollection> Artifacts;
  std::optional<clouddeploy::DeploymentSpec> DeploymentSpec;
  // Pre-authenticated URL that receives the deployment's log. A credential: String() shows
  // only its scheme and host.
  std::optional<std::string> ObjectStoragePar;

  static const sdk::FieldTable& Fields();
  // Members "pipelineId", "stageId", "deploymentId", "artifacts", "deploymentSpec",
  // "objectStoragePar" (the URL in full: this is the document, not a message).
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

// Parses a manifest from JSON text. A top-level null gives a manifest with every member
// absent; any other non-object fails.
absl::StatusOr<DeploymentManifest> ParseDeploymentManifest(std::string_view json);

// Parses the manifest in the file at `path`, streaming the file into the parser. A file that
// cannot be opened or read is an error naming the path.
absl::StatusOr<DeploymentManifest> ParseDeploymentManifestFile(const std::string& path);

// The manifest's JSON text in the written form (see model_json.h); ToJson of model_json.h
// serves every other model of this folder.
absl::StatusOr<std::string> ToJson(const DeploymentManifest& manifest);

}  // namespace tolvex::clouddeploy
