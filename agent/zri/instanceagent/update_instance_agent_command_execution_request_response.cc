#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::instanceagent {
namespace {

// The request's own members in the stored form, around the flattened body.
struct StoredRequestMembers {
  std::string InstanceAgentCommandId;
  std::optional<std::string> ZvkRequestId;
  std::optional<std::string> IfMatch;
  std::optional<std::string> ZvkRetryToken;

  static const sdk::FieldTable& Fields() {
    using R = StoredRequestMembers;
    static const sdk::FieldTable table = {
        ZFIELD(R, InstanceAgentCommandId, .json = "InstanceAgentCommandId"),
        ZFIELD(R, ZvkRequestId, .json = "ZvkRequestId"),
        ZFIELD(R, IfMatch, .json = "IfMatch"),
        ZFIELD(R, ZvkRetryToken, .json = "ZvkRetryToken"),
    };
    return table;
  }
};

}  // namespace

const sdk::FieldTable& UpdateInstanceAgentCommandExecutionRequest::Fields() {
  using R = UpdateInstanceAgentCommandExecutionRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandId, .contributesTo = "path", .name = "instanceAgentCommandId",
             .mandatory = "true"),
      ZFIELD(R, UpdateInstanceAgentCommandExecutionDetails, .contributesTo = "body",
             .mandatory = "true"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
      ZFIELD(R, IfMatch, .contributesTo = "header", .name = "if-match"),
      ZFIELD(R, ZvkRetryToken, .contributesTo = "header", .name = "zvk-retry-token"),
  };
  return table;
}

std::string UpdateInstanceAgentCommandExecutionRequest::String() const {
  return sdk::PointerString(*this);
}

const sdk::FieldTable& UpdateInstanceAgentCommandExecutionResponse::Fields() {
  using R = UpdateInstanceAgentCommandExecutionResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string UpdateInstanceAgentCommandExecutionResponse::String() const {
  return sdk::PointerString(*this);
}

absl::StatusOr<std::string> EncodeStoredUpdateRequest(
    const UpdateInstanceAgentCommandExecutionRequest& request) {
  absl::StatusOr<OrderedJson> body =
      request.UpdateInstanceAgentCommandExecutionDetails.ToStoredJson();
  if (!body.ok()) return body.status();
  StoredRequestMembers own{request.InstanceAgentCommandId, request.ZvkRequestId, request.IfMatch,
                           request.ZvkRetryToken};
  absl::StatusOr<OrderedJson> members = StoredRecord(StoredRequestMembers::Fields(), &own);
  if (!members.ok()) return members.status();

  OrderedJson out = OrderedJson::object();
  out["InstanceAgentCommandId"] = (*members)["InstanceAgentCommandId"];
  for (auto& [key, value] : body->items()) out[key] = value;
  for (const char* key : {"ZvkRequestId", "IfMatch", "ZvkRetryToken"}) {
    out[key] = (*members)[key];
  }
  return MarshalOrdered(out);
}

absl::StatusOr<UpdateInstanceAgentCommandExecutionRequest> DecodeStoredUpdateRequest(
    std::string_view text) {
  absl::StatusOr<nlohmann::json> j = sdk::ParseJson(text);
  if (!j.ok()) return j.status();
  if (!j->is_object()) {
    return sdk::internal::JsonTypeError(*j, "UpdateInstanceAgentCommandExecutionRequest");
  }
  StoredRequestMembers own;
  if (absl::Status s = DecodeModel(*j, own); !s.ok()) return s;
  UpdateInstanceAgentCommandExecutionRequest request;
  if (absl::Status s = UpdateInstanceAgentCommandExecutionDetails::FromJson(
          *j, request.UpdateInstanceAgentCommandExecutionDetails);
      !s.ok()) {
    return s;
  }
  request.InstanceAgentCommandId = std::move(own.InstanceAgentCommandId);
  request.ZvkRequestId = std::move(own.ZvkRequestId);
  request.IfMatch = std::move(own.IfMatch);
  request.ZvkRetryToken = std::move(own.ZvkRetryToken);
  return request;
}

}  // namespace tolvex::instanceagent
