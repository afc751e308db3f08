/*
 * Declares where each member of the poll-commands request and response travels on the wire, as
 * field tables that name a query parameter, header or body slot for each member. The request's
 * compartment and instance IDs are marked mandatory, while its limit and request ID are optional.
 * Each String() renders its object through sdk::PointerString.
 */
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& PollInstanceAgentCommandsRequest::Fields() {
  using R = PollInstanceAgentCommandsRequest;
  // A function-local static is built once, on first use, and C++ makes that first initialization
  // thread-safe, so every call returns the same table.
  static const sdk::FieldTable table = {
      ZFIELD(R, CompartmentId, .contributesTo = "query", .name = "compartmentId",
             .mandatory = "true"),
      ZFIELD(R, InstanceId, .contributesTo = "query", .name = "instanceId", .mandatory = "true"),
      ZFIELD(R, Limit, .contributesTo = "query", .name = "limit"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string PollInstanceAgentCommandsRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& PollInstanceAgentCommandsResponse::Fields() {
  using R = PollInstanceAgentCommandsResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentPollCommandInfo, .presentIn = "body"),
      ZFIELD(R, Etag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string PollInstanceAgentCommandsResponse::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
