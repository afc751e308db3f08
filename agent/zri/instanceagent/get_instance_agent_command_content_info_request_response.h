// GetInstanceAgentCommandContentInfo:
// GET /20180530/instanceAgentCommands/{instanceAgentCommandId}/contentInfo.
#pragma once

#include <optional>
#include <string>

#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::instanceagent {

// RequestMetadata has no entry in Fields(), so it fills no path or header. InstanceAgentCommandId
// is marked mandatory there and fills the path placeholder of the same name.
struct GetInstanceAgentCommandContentInfoRequest {
  std::string InstanceAgentCommandId;       // path "instanceAgentCommandId"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id" (generated when absent)
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

// Inherits sdk::ZRIResponse; the model member is read from the body and the two optionals from the
// headers named beside them.
struct GetInstanceAgentCommandContentInfoResponse : sdk::ZRIResponse {
  ::tolvex::instanceagent::InstanceAgentCommandContentInfo InstanceAgentCommandContentInfo;  // body
  std::optional<std::string> Etag;          // header "etag"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::instanceagent
