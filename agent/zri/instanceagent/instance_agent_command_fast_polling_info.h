// Parameters of fast polling sent with a poll reply (read by the fast-poll watcher).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

struct InstanceAgentCommandFastPollingInfo {
  // Poll period in fast polling, in seconds.
  std::optional<int64_t> FastPollingIntervalSeconds;
  // How long fast polling lasts without acknowledged commands, in seconds.
  std::optional<int64_t> FastPollingNoCommandsTimeoutSeconds;
  // Commands that may run at once in fast polling.
  std::optional<int64_t> MaxParallelCommandsAllowed;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j, InstanceAgentCommandFastPollingInfo& out);
  std::string String() const;
};

}  // namespace tolvex::instanceagent
