// PollInstanceAgentCommands: GET /20180530/instanceAgentPollCommands.
#pragma once

#include <optional>
#include <string>

#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::instanceagent {

struct PollInstanceAgentCommandsRequest {
  std::string CompartmentId;                // query "compartmentId"
  std::string InstanceId;                   // query "instanceId"
  std::optional<int> Limit;                 // query "limit"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id" (generated when absent)
  sdk::RequestMetadata RequestMetadata;     // per-request retry policy; none: one attempt

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct PollInstanceAgentCommandsResponse : sdk::ZRIResponse {
  ::tolvex::instanceagent::InstanceAgentPollCommandInfo InstanceAgentPollCommandInfo;  // body
  std::optional<std::string> Etag;          // header "etag"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::instanceagent
