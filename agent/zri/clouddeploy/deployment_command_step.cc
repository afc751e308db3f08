/*
 * Gives the command step its field table and stored form. The table lists the six members in the
 * order they are written, and only "command" is mandatory. ToStoredJson() converts the failure
 * steps first, then writes the record with the Command discriminator in it.
 */
#include "agent/zri/clouddeploy/deployment_command_step.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentCommandStep::Fields() {
  using R = DeploymentCommandStep;
  static const sdk::FieldTable table = {
      ZFIELD(R, Command, .json = "command", .mandatory = "true"),
      ZFIELD(R, Name, .json = "name", .mandatory = "false"),
      ZFIELD(R, RunAs, .json = "runAs", .mandatory = "false"),
      ZFIELD(R, TimeoutInSeconds, .json = "timeoutInSeconds", .mandatory = "false"),
      ZFIELD(R, OnFailure, .json = "onFailure", .mandatory = "false"),
      ZFIELD(R, Shell, .json = "shell", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentCommandStep::ToStoredJson() const {
  // onFailure entries are command steps too: written in this same form, not the wire form.
  absl::StatusOr<OrderedJson> on_failure = StoredValue(OnFailure);
  // If converting OnFailure fails, that status is returned and no record is built.
  if (!on_failure.ok()) return on_failure.status();
  // The table has no "stepType" member, so the discriminator pair is passed here to put
  // "stepType": "Command" in the stored record.
  return instanceagent::StoredRecord(Fields(), this, {{"onFailure", *std::move(on_failure)}},
                                     {kDiscriminatorKey, kDiscriminator});
}

}  // namespace tolvex::clouddeploy
