/*
 * Field table, JSON decoding and text form for the acknowledgement body. The instance id is marked
 * mandatory and the cancel flag is not.
 */
#include "agent/zri/instanceagent/ack_instance_agent_command_details.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& AckInstanceAgentCommandDetails::Fields() {
  using R = AckInstanceAgentCommandDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceId, .json = "instanceId", .mandatory = "true"),
      ZFIELD(R, IsAckForCancel, .json = "isAckForCancel", .mandatory = "false"),
  };
  return table;
}

// Decoding is delegated to the shared DecodeModel, and its status is returned as it is.
absl::Status AckInstanceAgentCommandDetails::FromJson(const nlohmann::json& j,
                                                      AckInstanceAgentCommandDetails& out) {
  return DecodeModel(j, out);
}

std::string AckInstanceAgentCommandDetails::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
