// UpdateInstanceAgentCommandExecution:
// PUT /20180530/instanceAgentCommandExecutions/{instanceAgentCommandId}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_details.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::instanceagent {

struct UpdateInstanceAgentCommandExecutionRequest {
  std::string InstanceAgentCommandId;  // path "instanceAgentCommandId"
  ::tolvex::instanceagent::UpdateInstanceAgentCommandExecutionDetails
      UpdateInstanceAgentCommandExecutionDetails;  // body
  std::optional<std::string> ZvkRequestId;   // header "zvk-request-id" (generated when absent)
  std::optional<std::string> IfMatch;        // header "if-match"
  std::optional<std::string> ZvkRetryToken;  // header "zvk-retry-token" (generated when empty)
  // The final report of a run carries its own policy; interim reports carry none (one attempt).
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct UpdateInstanceAgentCommandExecutionResponse : sdk::ZRIResponse {
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

// The form in which the local store keeps the last update sent for a command: one JSON object
// with "InstanceAgentCommandId", then the body's lifecycleState, outputContent ("outputType"
// first) and instanceId, then "ZvkRequestId", "IfMatch" and "ZvkRetryToken"; absent values as
// null. The retry policy is not kept.
absl::StatusOr<std::string> EncodeStoredUpdateRequest(
    const UpdateInstanceAgentCommandExecutionRequest& request);
// Reads that form back (any member order; unknown members ignored; null is absent).
absl::StatusOr<UpdateInstanceAgentCommandExecutionRequest> DecodeStoredUpdateRequest(
    std::string_view text);

}  // namespace tolvex::instanceagent
