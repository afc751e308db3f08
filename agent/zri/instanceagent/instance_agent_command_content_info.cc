/*
 * Reads a content-info body and writes it back in the store's ordered form. The field table drives
 * DecodeModel; for storing, the nested content is encoded first and its result is given to
 * StoredRecord for the "content" member. EncodeStoredContentInfo then turns that ordered tree into
 * text.
 */
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentCommandContentInfo::Fields() {
  using R = InstanceAgentCommandContentInfo;
  // Only the id, compartment and content are mandatory; the times, the cancel flag and the time
  // limit may be absent.
  static const sdk::FieldTable table = {
      ZFIELD(R, InstanceAgentCommandId, .json = "instanceAgentCommandId", .mandatory = "true"),
      ZFIELD(R, CompartmentId, .json = "compartmentId", .mandatory = "true"),
      ZFIELD(R, Content, .json = "content", .mandatory = "true"),
      ZFIELD(R, TimeCreated, .json = "timeCreated", .mandatory = "false"),
      ZFIELD(R, TimeUpdated, .json = "timeUpdated", .mandatory = "false"),
      ZFIELD(R, IsCanceled, .json = "isCanceled", .mandatory = "false"),
      ZFIELD(R, ExecutionTimeOutInSeconds, .json = "executionTimeOutInSeconds",
             .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentCommandContentInfo::FromJson(const nlohmann::json& j,
                                                       InstanceAgentCommandContentInfo& out) {
  return DecodeModel(j, out);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandContentInfo::ToStoredJson() const {
  absl::StatusOr<OrderedJson> content = Content.ToStoredJson();
  if (!content.ok()) return content.status();
  return StoredRecord(Fields(), this, {{"content", *content}});
}

std::string InstanceAgentCommandContentInfo::String() const { return sdk::PointerString(*this); }

// Any failure from the nested encoding is returned before MarshalOrdered runs.
absl::StatusOr<std::string> EncodeStoredContentInfo(const InstanceAgentCommandContentInfo& info) {
  absl::StatusOr<OrderedJson> j = info.ToStoredJson();
  if (!j.ok()) return j.status();
  return MarshalOrdered(*j);
}

}  // namespace tolvex::instanceagent
