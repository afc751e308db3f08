/*
 * Decodes the poll reply body through the shared table-driven code. Commands is mandatory and a
 * plain vector, so a missing or null list fails while an empty one succeeds. The two settings
 * records are optional and stay absent when the reply leaves them out.
 */
#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentPollCommandInfo::Fields() {
  using R = InstanceAgentPollCommandInfo;
  static const sdk::FieldTable table = {
      ZFIELD(R, Commands, .json = "commands", .mandatory = "true"),
      ZFIELD(R, PollingOverrideInfo, .json = "pollingOverrideInfo", .mandatory = "false"),
      ZFIELD(R, FastPollingInfo, .json = "fastPollingInfo", .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentPollCommandInfo::FromJson(const nlohmann::json& j,
                                                    InstanceAgentPollCommandInfo& out) {
  // Each element of Commands is decoded by its own FromJson, so a bad command fails the whole
  // body.
  return DecodeModel(j, out);
}

std::string InstanceAgentPollCommandInfo::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
