// What a deployment does on the instance: file copies, then steps in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_env.h"
#include "agent/zri/clouddeploy/deployment_file_copy.h"
#include "agent/zri/clouddeploy/deployment_step.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentSpec {
  std::optional<std::string> Version;    // carried, not interpreted
  std::optional<std::string> Component;  // carried, not interpreted
  // Run in order. A JSON null entry is a null pointer (an empty entry, skipped by the runner).
  std::optional<std::vector<std::shared_ptr<DeploymentStep>>> Steps;
  std::optional<std::string> RunAs;  // default user of every step
  std::optional<DeploymentEnv> Env;
  std::optional<std::vector<DeploymentFileCopy>> Files;  // made before the first step
  // Default time limit of each step in seconds. A present 0 differs from absent.
  std::optional<int64_t> TimeoutInSeconds;
  std::optional<std::string> Shell;  // default shell: "bash" or "/bin/sh"

  static const sdk::FieldTable& Fields();
  // Members "version", "component", "steps", "runAs", "env", "files", "timeoutInSeconds",
  // "shell".
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::clouddeploy
