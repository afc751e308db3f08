// A step of a DeploymentSpec: a polymorphic record told apart by "stepType".
//
// Only "Command" (DeploymentCommandStep) is run. Any other value, or none, gives a
// GenericDeploymentStep, which keeps its stepType, its name and the whole object as received
// and is never run. A JSON null entry of a steps array is an empty (null) pointer.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::clouddeploy {

inline constexpr std::string_view kStepTypeKey = "stepType";
inline constexpr std::string_view kStepTypeCommand = "Command";

enum class StepKind { kCommand, kGeneric };

class DeploymentStep {
 public:
  static constexpr std::string_view kDiscriminatorKey = kStepTypeKey;

  virtual ~DeploymentStep() = default;

  virtual StepKind Kind() const = 0;
  // The "stepType" value ("Command"; for a generic step the value received, empty if none).
  virtual std::string StepType() const = 0;
  // The step's "name", possibly absent.
  virtual const std::optional<std::string>& GetName() const = 0;
  // The wire form (members sorted, absent optional members left out).
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
  // The written form: "stepType" first, then the members in order, absent ones as null. A
  // generic step writes back the object it was read from.
  virtual absl::StatusOr<OrderedJson> ToStoredJson() const = 0;
  virtual std::string String() const = 0;

  // Two-pass decoding by "stepType" (compared exactly). null is handled by the caller as an
  // empty entry.
  static absl::Status FromJson(const nlohmann::json& j, std::shared_ptr<DeploymentStep>& out);
};

// A step whose stepType this agent does not run. Its "name" is decoded (a name of the wrong
// JSON type fails the document); everything else is kept as received.
class GenericDeploymentStep final
    : public instanceagent::UndecodedVariant<GenericDeploymentStep, DeploymentStep> {
 public:
  std::optional<std::string> Name;

  StepKind Kind() const override { return StepKind::kGeneric; }
  std::string StepType() const override { return Discriminator; }
  const std::optional<std::string>& GetName() const override { return Name; }
  std::string String() const override;
  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::clouddeploy
