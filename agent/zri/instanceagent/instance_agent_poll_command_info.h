// The body of a poll reply: the commands for this instance and the service's poll settings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/zri/instanceagent/instance_agent_command_fast_polling_info.h"
#include "agent/zri/instanceagent/instance_agent_command_info.h"
#include "agent/zri/instanceagent/instance_agent_command_polling_override_info.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

struct InstanceAgentPollCommandInfo {
  // Commands for this instance, in the order the service lists them.
  std::vector<InstanceAgentCommandInfo> Commands;
  std::optional<InstanceAgentCommandPollingOverrideInfo> PollingOverrideInfo;
  std::optional<InstanceAgentCommandFastPollingInfo> FastPollingInfo;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j, InstanceAgentPollCommandInfo& out);
  std::string String() const;
};

}  // namespace tolvex::instanceagent
