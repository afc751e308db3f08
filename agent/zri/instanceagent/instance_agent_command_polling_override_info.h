// The command service's request to poll faster for a while (read by the poll loop).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

struct InstanceAgentCommandPollingOverrideInfo {
  // Whether the default poll period is to be overridden. Mandatory in the service's model, but
  // kept optional so that the poll loop, not the decoder, decides what a reply without it means.
  std::optional<bool> IsDefaultPollingOverridden;
  // The poll period to use, in seconds.
  std::optional<int64_t> PollingIntervalSeconds;
  // How long the override lasts, in seconds.
  std::optional<int64_t> NoCommandsTimeoutSeconds;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j,
                               InstanceAgentCommandPollingOverrideInfo& out);
  std::string String() const;
};

}  // namespace tolvex::instanceagent
