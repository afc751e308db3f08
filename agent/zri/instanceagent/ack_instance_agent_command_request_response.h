// AckInstanceAgentCommand:
// POST /20180530/instanceAgentCommandExecutions/{instanceAgentCommandId}/actions/ack.
#pragma once

#include <optional>
#include <string>

#include "agent/zri/instanceagent/ack_instance_agent_command_details.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::instanceagent {

struct AckInstanceAgentCommandRequest {
  std::string InstanceAgentCommandId;  // path "instanceAgentCommandId"
  ::tolvex::instanceagent::AckInstanceAgentCommandDetails AckInstanceAgentCommandDetails;  // body
  std::optional<std::string> ZvkRequestId;   // header "zvk-request-id" (generated when absent)
  std::optional<std::string> ZvkRetryToken;  // header "zvk-retry-token" (generated when empty)
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct AckInstanceAgentCommandResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::instanceagent
