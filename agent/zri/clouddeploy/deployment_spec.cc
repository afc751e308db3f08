/*
 * Gives the deployment spec its field table and its written form. ToStoredJson first converts the
 * three nested members (steps, env, files), each to null when absent. It then passes them to
 * StoredRecord, where they replace the plain encoding of those members. The other five members are
 * scalars written from the table.
 */
#include "agent/zri/clouddeploy/deployment_spec.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentSpec::Fields() {
  using R = DeploymentSpec;
  static const sdk::FieldTable table = {
      ZFIELD(R, Version, .json = "version", .mandatory = "true"),
      ZFIELD(R, Component, .json = "component", .mandatory = "true"),
      ZFIELD(R, Steps, .json = "steps", .mandatory = "true"),
      ZFIELD(R, RunAs, .json = "runAs", .mandatory = "false"),
      ZFIELD(R, Env, .json = "env", .mandatory = "false"),
      ZFIELD(R, Files, .json = "files", .mandatory = "false"),
      ZFIELD(R, TimeoutInSeconds, .json = "timeoutInSeconds", .mandatory = "false"),
      ZFIELD(R, Shell, .json = "shell", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentSpec::ToStoredJson() const {
  // The conversions run in the order steps, env, files, and the first failure is returned.
  absl::StatusOr<OrderedJson> steps = StoredValue(Steps);
  if (!steps.ok()) return steps.status();
  absl::StatusOr<OrderedJson> env = StoredValue(Env);
  if (!env.ok()) return env.status();
  absl::StatusOr<OrderedJson> files = StoredValue(Files);
  if (!files.ok()) return files.status();
  return instanceagent::StoredRecord(
      Fields(), this,
      {{"steps", *std::move(steps)}, {"env", *std::move(env)}, {"files", *std::move(files)}});
}

// Unlike the manifest's String, nothing here is redacted.
std::string DeploymentSpec::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::clouddeploy
