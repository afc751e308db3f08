/*
 * Field tables that tell the SDK where each member of the content-info request and response goes.
 * The command id fills the path placeholder and the request id travels as a header; in the reply,
 * the model comes from the body while etag and request id come from headers.
 */
#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& GetInstanceAgentCommandContentInfoRequest::Fields() {
  using R = GetInstanceAgentCommandContentInfoRequest;
  // A function-local static, built on the first call and shared by every later call.
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandId, .contributesTo = "path", .name = "instanceAgentCommandId",
             .mandatory = "true"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetInstanceAgentCommandContentInfoRequest::String() const {
  return sdk::PointerString(*this);
}

const sdk::FieldTable& GetInstanceAgentCommandContentInfoResponse::Fields() {
  using R = GetInstanceAgentCommandContentInfoResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandContentInfo, .presentIn = "body"),
      ZFIELD(R, Etag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetInstanceAgentCommandContentInfoResponse::String() const {
  return sdk::PointerString(*this);
}

}  // namespace tolvex::instanceagent
