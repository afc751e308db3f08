// A step that runs a shell command ("stepType": "Command").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/deployment_step.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

class DeploymentCommandStep final
    : public instanceagent::ModelVariant<DeploymentCommandStep, DeploymentStep> {
 public:
  static constexpr std::string_view kDiscriminator = kStepTypeCommand;

  std::optional<std::string> Command;  // shell command text
  std::optional<std::string> Name;     // for messages
  std::optional<std::string> RunAs;    // user; overrides the DeploymentSpec's
  // Time limit in seconds; overrides the DeploymentSpec's. A present 0 differs from absent.
  std::optional<int64_t> TimeoutInSeconds;
  // Steps run when this one fails. Entries are plain command-step objects (no "stepType" needed
  // on reading; a JSON null entry reads as a step with every member absent). Their own
  // OnFailure is read and written back but never run.
  std::optional<std::vector<DeploymentCommandStep>> OnFailure;
  std::optional<std::string> Shell;  // "bash" or "/bin/sh"; overrides the DeploymentSpec's

  StepKind Kind() const override { return StepKind::kCommand; }
  std::string StepType() const override { return std::string(kDiscriminator); }
  const std::optional<std::string>& GetName() const override { return Name; }
  // "stepType": "Command", then "command", "name", "runAs", "timeoutInSeconds", "onFailure",
  // "shell" (onFailure entries in the same form).
  absl::StatusOr<OrderedJson> ToStoredJson() const override;
  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::clouddeploy
