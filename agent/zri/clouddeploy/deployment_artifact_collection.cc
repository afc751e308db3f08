/*
 * Gives DeploymentArtifactCollection its field table and stored form. The items list is converted
 * on its own and passed to StoredRecord as the "items" value.
 */
#include "agent/zri/clouddeploy/deployment_artifact_collection.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentArtifactCollection::Fields() {
  using R = DeploymentArtifactCollection;
  static const sdk::FieldTable table = {
      ZFIELD(R, Items, .json = "items", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentArtifactCollection::ToStoredJson() const {
  absl::StatusOr<OrderedJson> items = StoredValue(Items);
  // If converting the items fails, that status is returned and nothing is written.
  if (!items.ok()) return items.status();
  return instanceagent::StoredRecord(Fields(), this, {{"items", *std::move(items)}});
}

std::string DeploymentArtifactCollection::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::clouddeploy
