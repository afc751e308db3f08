// One command listed by a poll of the command service.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "sdk/common/fields.h"
#include "sdk/common/sdk_time.h"

namespace tolvex::instanceagent {

// Values of InstanceAgentCommandInfo::DeliveryState.
inline constexpr std::string_view kDeliveryStateVisible = "VISIBLE";
inline constexpr std::string_view kDeliveryStatePending = "PENDING";
inline constexpr std::string_view kDeliveryStateAcked = "ACKED";
inline constexpr std::string_view kDeliveryStateExpired = "EXPIRED";

struct InstanceAgentCommandInfo {
  // The command's identifier (a zrid).
  std::string InstanceAgentCommandId;
  // When the command was created at the service.
  sdk::SDKTime TimeCreated;
  // The service's delivery state of the command for this instance: one of the values above
  // (kept as text, so that a value the plugin does not know still reaches its readers).
  std::string DeliveryState;
  // When that state last changed.
  sdk::SDKTime TimeDeliveryStateUpdated;
  // The command has been cancelled.
  std::optional<bool> IsCanceled;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j, InstanceAgentCommandInfo& out);
  // "{ InstanceAgentCommandId=... TimeCreated=... ... }".
  std::string String() const;
};

}  // namespace tolvex::instanceagent
