// One file copy of a DeploymentSpec, made before the first step.
#pragma once

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentFileCopy {
  // Path relative to the deployment's working directory (a file or a directory).
  std::optional<std::string> Source;
  // Absolute path of the directory on the instance that receives the copy.
  std::optional<std::string> Destination;

  static const sdk::FieldTable& Fields();
  // Members "source", "destination".
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::clouddeploy
