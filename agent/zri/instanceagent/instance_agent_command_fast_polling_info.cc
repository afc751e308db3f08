/*
 * Decodes the fast-polling parameters of a poll reply through DecodeModel and the field table, and
 * prints them with PointerString.
 */
#include "agent/zri/instanceagent/instance_agent_command_fast_polling_info.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentCommandFastPollingInfo::Fields() {
  using R = InstanceAgentCommandFastPollingInfo;
  // Every member is optional, so a reply may carry any subset of the three values.
  static const sdk::FieldTable table = {
      ZFIELD(R, FastPollingIntervalSeconds, .json = "fastPollingIntervalSeconds",
             .mandatory = "false"),
      ZFIELD(R, FastPollingNoCommandsTimeoutSeconds, .json = "fastPollingNoCommandsTimeoutSeconds",
             .mandatory = "false"),
      ZFIELD(R, MaxParallelCommandsAllowed, .json = "maxParallelCommandsAllowed",
             .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentCommandFastPollingInfo::FromJson(
    const nlohmann::json& j, InstanceAgentCommandFastPollingInfo& out) {
  return DecodeModel(j, out);
}

std::string InstanceAgentCommandFastPollingInfo::String() const {
  return sdk::PointerString(*this);
}

}  // namespace tolvex::instanceagent
