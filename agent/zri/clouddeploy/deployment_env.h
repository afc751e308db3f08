// The variables a DeploymentSpec gives all of its steps.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

struct DeploymentEnv {
  // Plain variables: name to value.
  std::optional<std::map<std::string, std::string>> Variables;
  // Variables read from the vault: name to the identifier of the secret holding the value.
  // Only identifiers live here; the values themselves never enter the model.
  std::optional<std::map<std::string, std::string>> VaultVariables;

  static const sdk::FieldTable& Fields();
  // Members "variables", "vaultVariables".
  absl::StatusOr<OrderedJson> ToStoredJson() const;
  std::string String() const;
};

}  // namespace tolvex::clouddeploy
