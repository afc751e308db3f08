/*
 * Gives DeploymentFileCopy its field table and stored form. The table marks both the source path
 * and the destination path mandatory.
 */
#include "agent/zri/clouddeploy/deployment_file_copy.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentFileCopy::Fields() {
  using R = DeploymentFileCopy;
  static const sdk::FieldTable table = {
      ZFIELD(R, Source, .json = "source", .mandatory = "true"),
      ZFIELD(R, Destination, .json = "destination", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentFileCopy::ToStoredJson() const {
  // Both members are plain strings with no nested records, so StoredRecord gets no override
  // values.
  return instanceagent::StoredRecord(Fields(), this);
}

std::string DeploymentFileCopy::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::clouddeploy
