/*
 * Lists the three members of a generic artifact source, in a table built once on the first call.
 */
#include "agent/zri/clouddeploy/deployment_generic_artifact_source.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentGenericArtifactSource::Fields() {
  using R = DeploymentGenericArtifactSource;
  // Every member here is mandatory, unlike the artifact's table, where only "artifactType" is.
  static const sdk::FieldTable table = {
      ZFIELD(R, RepositoryId, .json = "repositoryId", .mandatory = "true"),
      ZFIELD(R, ArtifactPath, .json = "artifactPath", .mandatory = "true"),
      ZFIELD(R, Version, .json = "version", .mandatory = "true"),
  };
  return table;
}

}  // namespace tolvex::clouddeploy
