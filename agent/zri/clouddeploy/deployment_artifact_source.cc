/*
 * Decodes an artifact source into its concrete class and prints sources of an unknown kind.
 */
#include "agent/zri/clouddeploy/deployment_artifact_source.h"

#include "agent/zri/clouddeploy/deployment_generic_artifact_source.h"
#include "agent/zri/clouddeploy/deployment_object_storage_artifact_source.h"
#include "sdk/common/strings.h"

namespace tolvex::clouddeploy {

absl::Status DeploymentArtifactSource::FromJson(const nlohmann::json& j,
                                                std::shared_ptr<DeploymentArtifactSource>& out) {
  // The type arguments are, in order, the base, the fallback for unknown discriminators, and the
  // known kinds. A new source kind needs its class added here.
  return instanceagent::DecodeVariant<
      DeploymentArtifactSource, UnrecognisedDeploymentArtifactSource,
      DeploymentGenericArtifactSource, DeploymentObjectStorageArtifactSource>(j, out);
}

std::string UnrecognisedDeploymentArtifactSource::String() const {
  // Prints only the discriminator as received, so "FOO" gives "{ ArtifactSourceType=FOO }".
  return sdk::Cat("{ ArtifactSourceType=", Discriminator, " }");
}

}  // namespace tolvex::clouddeploy
