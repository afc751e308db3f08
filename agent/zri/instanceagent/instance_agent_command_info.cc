/*
 * Decodes one polled command through DecodeModel and its field table, and prints it with
 * PointerString.
 */
#include "agent/zri/instanceagent/instance_agent_command_info.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentCommandInfo::Fields() {
  using R = InstanceAgentCommandInfo;
  // Id, creation time, delivery state and the time that state changed are required; only
  // isCanceled may be absent.
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandId, .json = "instanceAgentCommandId", .mandatory = "true"),
      ZFIELD(R, TimeCreated, .json = "timeCreated", .mandatory = "true"),
      ZFIELD(R, DeliveryState, .json = "deliveryState", .mandatory = "true"),
      ZFIELD(R, TimeDeliveryStateUpdated, .json = "timeDeliveryStateUpdated", .mandatory = "true"),
      ZFIELD(R, IsCanceled, .json = "isCanceled", .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentCommandInfo::FromJson(const nlohmann::json& j,
                                                InstanceAgentCommandInfo& out) {
  return DecodeModel(j, out);
}

std::string InstanceAgentCommandInfo::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
