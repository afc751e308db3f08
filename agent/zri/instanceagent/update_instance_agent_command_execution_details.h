// The body of an execution update: the execution's state and its output content.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/instance_agent_command_execution_output_content.h"
#include "agent/zri/instanceagent/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

// Values of UpdateInstanceAgentCommandExecutionDetails::LifecycleState.
inline constexpr std::string_view kLifecycleStateAccepted = "ACCEPTED";
inline constexpr std::string_view kLifecycleStateInProgress = "IN_PROGRESS";
inline constexpr std::string_view kLifecycleStateSucceeded = "SUCCEEDED";
inline constexpr std::string_view kLifecycleStateFailed = "FAILED";
inline constexpr std::string_view kLifecycleStateTimedOut = "TIMED_OUT";
inline constexpr std::string_view kLifecycleStateCanceled = "CANCELED";

struct UpdateInstanceAgentCommandExecutionDetails {
  // The execution's state: one of the values above.
  std::string LifecycleState;
  // Exit code, message and output or its location. Mandatory: callers always set it.
  std::shared_ptr<InstanceAgentCommandExecutionOutputContent> OutputContent;
  // The instance's zrid.
  std::optional<std::string> InstanceId;

  static const sdk::FieldTable& Fields();
  // Reads the body back (the local store keeps it as JSON): `outputContent` by its
  // "outputType"; unknown members are ignored.
  static absl::Status FromJson(const nlohmann::json& j,
                               UpdateInstanceAgentCommandExecutionDetails& out);
  // lifecycleState, outputContent (with "outputType" first), instanceId; absent values as null.
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::instanceagent
