#include "agent/zri/instanceagent/update_instance_agent_command_execution_details.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& UpdateInstanceAgentCommandExecutionDetails::Fields() {
  using R = UpdateInstanceAgentCommandExecutionDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, LifecycleState, .json = "lifecycleState", .mandatory = "true"),
      ZFIELD(R, OutputContent, .json = "outputContent", .mandatory = "true"),
      ZFIELD(R, InstanceId, .json = "instanceId", .mandatory = "false"),
  };
  return table;
}

absl::Status UpdateInstanceAgentCommandExecutionDetails::FromJson(
    const nlohmann::json& j, UpdateInstanceAgentCommandExecutionDetails& out) {
  return DecodeModel(j, out);
}

absl::StatusOr<OrderedJson> UpdateInstanceAgentCommandExecutionDetails::ToStoredJson() const {
  absl::StatusOr<OrderedJson> output = StoredValue(OutputContent);
  if (!output.ok()) return output.status();
  return StoredRecord(Fields(), this, {{"outputContent", *output}});
}

std::string UpdateInstanceAgentCommandExecutionDetails::String() const {
  return sdk::PointerString(*this);
}

}  // namespace tolvex::instanceagent
