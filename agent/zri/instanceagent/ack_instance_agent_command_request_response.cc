/*
 * Field tables and text forms for acknowledging a command. The request puts the command id in the
 * path, the details struct in the JSON body, and the request id and retry token in headers. The
 * response reads only the request-id header.
 */
#include "agent/zri/instanceagent/ack_instance_agent_command_request_response.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& AckInstanceAgentCommandRequest::Fields() {
  using R = AckInstanceAgentCommandRequest;
  // In the tests below, a retry token that is absent or empty is replaced by a generated
  // 32-character one, while a non-empty token is sent unchanged.
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandId, .contributesTo = "path", .name = "instanceAgentCommandId",
             .mandatory = "true"),
      ZFIELD(R, AckInstanceAgentCommandDetails, .contributesTo = "body", .mandatory = "true"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
      ZFIELD(R, ZvkRetryToken, .contributesTo = "header", .name = "zvk-retry-token"),
  };
  return table;
}

std::string AckInstanceAgentCommandRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& AckInstanceAgentCommandResponse::Fields() {
  using R = AckInstanceAgentCommandResponse;
  // An acknowledgement reply has no body member, so a 204 or an empty 200 decodes without error.
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string AckInstanceAgentCommandResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
