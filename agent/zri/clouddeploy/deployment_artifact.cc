/*
 * Gives DeploymentArtifact its field table and its stored form. ToStoredJson() converts the nested
 * source first, then builds the record from the table with that converted source put in as the
 * "artifactSource" value.
 */
#include "agent/zri/clouddeploy/deployment_artifact.h"

#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentArtifact::Fields() {
  using R = DeploymentArtifact;
  // The table is a function-local static, so it is built once on the first call and shared after
  // that.
  static const sdk::FieldTable table = {
      ZFIELD(R, ArtifactType, .json = "artifactType", .mandatory = "true"),
      ZFIELD(R, DisplayName, .json = "displayName", .mandatory = "false"),
      ZFIELD(R, ArtifactSource, .json = "artifactSource", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentArtifact::ToStoredJson() const {
  absl::StatusOr<OrderedJson> source = StoredValue(ArtifactSource);
  // If converting the source fails, that status is returned and no record is built.
  if (!source.ok()) return source.status();
  return instanceagent::StoredRecord(Fields(), this, {{"artifactSource", *std::move(source)}});
}

std::string DeploymentArtifact::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::clouddeploy
