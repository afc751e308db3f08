// Where an artifact comes from: a polymorphic record told apart by "artifactSourceType".
//
// "GENERIC_ARTIFACT" and "OBJECT_STORAGE" (compared exactly, case-sensitive) name the two known
// sources; any other value, or none, gives an UnrecognisedDeploymentArtifactSource that keeps
// the discriminator and the whole object as received.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"

namespace tolvex::clouddeploy {

inline constexpr std::string_view kArtifactSourceTypeKey = "artifactSourceType";
inline constexpr std::string_view kArtifactSourceTypeGenericArtifact = "GENERIC_ARTIFACT";
inline constexpr std::string_view kArtifactSourceTypeObjectStorage = "OBJECT_STORAGE";

enum class ArtifactSourceKind { kGenericArtifact, kObjectStorage, kUnrecognised };

class DeploymentArtifactSource {
 public:
  static constexpr std::string_view kDiscriminatorKey = kArtifactSourceTypeKey;

  virtual ~DeploymentArtifactSource() = default;

  virtual ArtifactSourceKind Kind() const = 0;
  // The "artifactSourceType" value (for an unrecognised source, the value received).
  virtual std::string ArtifactSourceType() const = 0;
  // The wire form (members sorted, absent optional members left out).
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
  // The written form: the discriminator first, then the members in order, absent ones as null.
  virtual absl::StatusOr<OrderedJson> ToStoredJson() const = 0;
  virtual std::string String() const = 0;

  // Two-pass decoding by "artifactSourceType". null is handled by the caller as no source.
  static absl::Status FromJson(const nlohmann::json& j,
                               std::shared_ptr<DeploymentArtifactSource>& out);
};

// A source of a kind this agent does not fetch; kept as received.
class UnrecognisedDeploymentArtifactSource final
    : public instanceagent::UndecodedVariant<UnrecognisedDeploymentArtifactSource,
                                             DeploymentArtifactSource> {
 public:
  ArtifactSourceKind Kind() const override { return ArtifactSourceKind::kUnrecognised; }
  std::string ArtifactSourceType() const override { return Discriminator; }
  std::string String() const override;
};

}  // namespace tolvex::clouddeploy
