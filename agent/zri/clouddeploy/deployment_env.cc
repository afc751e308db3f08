/*
 * Gives DeploymentEnv its field table and stored form. Both maps are optional, and neither needs a
 * separate conversion.
 */
#include "agent/zri/clouddeploy/deployment_env.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentEnv::Fields() {
  using R = DeploymentEnv;
  static const sdk::FieldTable table = {
      ZFIELD(R, Variables, .json = "variables", .mandatory = "false"),
      ZFIELD(R, VaultVariables, .json = "vaultVariables", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentEnv::ToStoredJson() const {
  // No override values are passed, so both maps are written from the table alone.
  return instanceagent::StoredRecord(Fields(), this);
}

std::string DeploymentEnv::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::clouddeploy
