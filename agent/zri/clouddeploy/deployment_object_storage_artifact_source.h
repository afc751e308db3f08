// Objects in an object storage bucket ("artifactSourceType": "OBJECT_STORAGE"). Parsed and
// carried; the agent does not fetch them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/zri/clouddeploy/deployment_artifact_source.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

// ModelVariant receives both the class itself and its base DeploymentArtifactSource.
class DeploymentObjectStorageArtifactSource final
    : public instanceagent::ModelVariant<DeploymentObjectStorageArtifactSource,
                                         DeploymentArtifactSource> {
 public:
  // The artifactSourceType value that selects this class; ArtifactSourceType() returns the same
  // value as a string, so the two cannot disagree.
  static constexpr std::string_view kDiscriminator = kArtifactSourceTypeObjectStorage;

  std::optional<std::string> BucketName;
  std::optional<std::string> NamespaceName;
  // A present empty list differs from an absent one.
  std::optional<std::vector<std::string>> ObjectNames;

  // Kind must stay consistent with kDiscriminator: both name the object storage source.
  ArtifactSourceKind Kind() const override { return ArtifactSourceKind::kObjectStorage; }
  std::string ArtifactSourceType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::clouddeploy
