/*
 * Describes the polling-override record to the shared table-driven JSON code, then decodes and
 * formats it with that code. IsDefaultPollingOverridden is tagged mandatory but is optional in
 * C++, so CheckMandatoryMembers skips it and a reply without it still decodes.
 */
#include "agent/zri/instanceagent/instance_agent_command_polling_override_info.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentCommandPollingOverrideInfo::Fields() {
  using R = InstanceAgentCommandPollingOverrideInfo;
  static const sdk::FieldTable table = {
      ZFIELD(R, IsDefaultPollingOverridden, .json = "isDefaultPollingOverridden",
             .mandatory = "true"),
      ZFIELD(R, PollingIntervalSeconds, .json = "pollingIntervalSeconds", .mandatory = "false"),
      ZFIELD(R, NoCommandsTimeoutSeconds, .json = "noCommandsTimeoutSeconds", .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentCommandPollingOverrideInfo::FromJson(
    const nlohmann::json& j, InstanceAgentCommandPollingOverrideInfo& out) {
  // DecodeModel refuses any value that is neither an object nor null before it looks at a member.
  return DecodeModel(j, out);
}

std::string InstanceAgentCommandPollingOverrideInfo::String() const {
  return sdk::PointerString(*this);
}

}  // namespace tolvex::instanceagent
