// The artifacts of a deployment manifest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_artifact.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentArtifactCollection {
  // In fetch order. A JSON null entry reads as an artifact with every member absent.
  std::optional<std::vector<DeploymentArtifact>> Items;

  static const sdk::FieldTable& Fields();
  // Member "items".
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::clouddeploy
