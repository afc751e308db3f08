/*
 * Decodes a step by its stepType and prints a generic step. FromJson passes the choice to
 * DecodeVariant, with GenericDeploymentStep as the fallback and DeploymentCommandStep as the only
 * concrete variant.
 */
#include "agent/zri/clouddeploy/deployment_step.h"

#include "agent/zri/clouddeploy/deployment_command_step.h"
#include "sdk/common/strings.h"

namespace tolvex::clouddeploy {

absl::Status DeploymentStep::FromJson(const nlohmann::json& j,
                                      std::shared_ptr<DeploymentStep>& out) {
  return instanceagent::DecodeVariant<DeploymentStep, GenericDeploymentStep, DeploymentCommandStep>(
      j, out);
}

const sdk::FieldTable& GenericDeploymentStep::Fields() {
  using R = GenericDeploymentStep;
  static const sdk::FieldTable table = {
      ZFIELD(R, Name, .json = "name", .mandatory = "false"),
  };
  return table;
}

std::string GenericDeploymentStep::String() const {
  // Discriminator holds the stepType as received, so an object without one prints an empty
  // StepType.
  return sdk::Cat("{ StepType=", Discriminator, " Name=", sdk::internal::Debug(Name), " }");
}

}  // namespace tolvex::clouddeploy
