/*
 * Maps a command's content to and from JSON. Decoding goes through DecodeModel and the field
 * table, and the stored form is built by encoding the source and the output first and handing both
 * to StoredRecord.
 */
#include "agent/zri/instanceagent/instance_agent_command_content.h"

namespace tolvex::instanceagent {

const sdk::FieldTable& InstanceAgentCommandContent::Fields() {
  using R = InstanceAgentCommandContent;
  static const sdk::FieldTable table = {
      ZFIELD(R, Source, .json = "source", .mandatory = "true"),
      ZFIELD(R, Output, .json = "output", .mandatory = "false"),
  };
  return table;
}

absl::Status InstanceAgentCommandContent::FromJson(const nlohmann::json& j,
                                                   InstanceAgentCommandContent& out) {
  return DecodeModel(j, out);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandContent::ToStoredJson() const {
  // Each encoding is checked in turn, so a failing source returns before the output is tried.
  absl::StatusOr<OrderedJson> source = StoredValue(Source);
  if (!source.ok()) return source.status();
  absl::StatusOr<OrderedJson> output = StoredValue(Output);
  if (!output.ok()) return output.status();
  return StoredRecord(Fields(), this, {{"source", *source}, {"output", *output}});
}

std::string InstanceAgentCommandContent::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::instanceagent
