// The body of a content-info reply: a command's content, time limit and state, as the content
// fetch reads it and keeps a copy of it in the local store.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/instance_agent_command_content.h"
#include "agent/zri/instanceagent/model_json.h"
#include "sdk/common/fields.h"
#include "sdk/common/sdk_time.h"

namespace tolvex::instanceagent {

struct InstanceAgentCommandContentInfo {
  std::string InstanceAgentCommandId;
  std::string CompartmentId;
  InstanceAgentCommandContent Content;
  std::optional<sdk::SDKTime> TimeCreated;
  std::optional<sdk::SDKTime> TimeUpdated;
  std::optional<bool> IsCanceled;
  // Time limit of the run, in seconds.
  std::optional<int64_t> ExecutionTimeOutInSeconds;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j, InstanceAgentCommandContentInfo& out);
  // The stored form: members in the order above, the source and output with their
  // discriminators first, times as RFC 3339 text, absent values as null.
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

// The text that the local store keeps for a command's content (MarshalOrdered of ToStoredJson).
absl::StatusOr<std::string> EncodeStoredContentInfo(const InstanceAgentCommandContentInfo& info);

}  // namespace tolvex::instanceagent
