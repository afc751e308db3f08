// An artifact in a generic artifact repository ("artifactSourceType": "GENERIC_ARTIFACT").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/zri/clouddeploy/deployment_artifact_source.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

class DeploymentGenericArtifactSource final
    : public instanceagent::ModelVariant<DeploymentGenericArtifactSource,
                                         DeploymentArtifactSource> {
 public:
  static constexpr std::string_view kDiscriminator = kArtifactSourceTypeGenericArtifact;

  std::optional<std::string> RepositoryId;  // identifier of the repository (names its region)
  std::optional<std::string> ArtifactPath;  // path of the artifact in the repository
  std::optional<std::string> Version;       // version of the artifact

  ArtifactSourceKind Kind() const override { return ArtifactSourceKind::kGenericArtifact; }
  std::string ArtifactSourceType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::clouddeploy
