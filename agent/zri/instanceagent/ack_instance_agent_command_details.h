// The body of an acknowledgement: which instance acknowledges, and whether it acknowledges the
// command's cancellation.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

struct AckInstanceAgentCommandDetails {
  // The instance's zrid.
  std::string InstanceId;
  // The acknowledgement is for the command's cancellation; not sent when absent.
  std::optional<bool> IsAckForCancel;

  static const sdk::FieldTable& Fields();
  static absl::Status FromJson(const nlohmann::json& j, AckInstanceAgentCommandDetails& out);
  std::string String() const;
};

}  // namespace tolvex::instanceagent
