// A command's content: where its script comes from and where its output goes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/instance_agent_command_output_details.h"
#include "agent/zri/instanceagent/instance_agent_command_source_details.h"
#include "agent/zri/instanceagent/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

struct InstanceAgentCommandContent {
  // The script's source. Mandatory in the service's model; null when the service sent null
  // (readers then fetch no script).
  std::shared_ptr<InstanceAgentCommandSourceDetails> Source;
  // Where the output goes; null when absent (the output is then reported inline).
  std::shared_ptr<InstanceAgentCommandOutputDetails> Output;

  static const sdk::FieldTable& Fields();
  // Fails when the source or the output does not decode.
  static absl::Status FromJson(const nlohmann::json& j, InstanceAgentCommandContent& out);
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::instanceagent
