// Where a command's output is to go: a polymorphic record told apart by "outputType".
//
// Decoded like the command source: discriminator first, then the variant; an unknown
// discriminator gives UndecodedInstanceAgentCommandOutputDetails (the output is then reported
// inline).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

inline constexpr std::string_view kOutputTypeKey = "outputType";

class InstanceAgentCommandOutputDetails {
 public:
  static constexpr std::string_view kDiscriminatorKey = kOutputTypeKey;

  virtual ~InstanceAgentCommandOutputDetails() = default;

  virtual VariantKind Kind() const = 0;
  // The discriminator value ("TEXT", ...; for an undecoded record, the value received).
  virtual std::string OutputType() const = 0;
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
  virtual absl::StatusOr<OrderedJson> ToStoredJson() const = 0;
  virtual std::string String() const = 0;

  static absl::Status FromJson(const nlohmann::json& j,
                               std::shared_ptr<InstanceAgentCommandOutputDetails>& out);
};

// "TEXT": the output is returned inline in the execution update. No members of its own.
class InstanceAgentCommandOutputViaTextDetails final
    : public ModelVariant<InstanceAgentCommandOutputViaTextDetails,
                          InstanceAgentCommandOutputDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorText;

  VariantKind Kind() const override { return VariantKind::kText; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_URI": upload to a pre-authenticated object URL (never written out in full).
class InstanceAgentCommandOutputViaObjectStorageUriDetails final
    : public ModelVariant<InstanceAgentCommandOutputViaObjectStorageUriDetails,
                          InstanceAgentCommandOutputDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageUri;

  std::string OutputUri;

  VariantKind Kind() const override { return VariantKind::kObjectStorageUri; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  // The URL shows only its scheme and host.
  std::string String() const override;
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_TUPLE": upload to an object named by bucket, namespace and object name.
class InstanceAgentCommandOutputViaObjectStorageTupleDetails final
    : public ModelVariant<InstanceAgentCommandOutputViaObjectStorageTupleDetails,
                          InstanceAgentCommandOutputDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageTuple;

  std::string BucketName;
  std::string NamespaceName;
  std::string ObjectName;

  VariantKind Kind() const override { return VariantKind::kObjectStorageTuple; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

// An output target with a discriminator this plugin does not know, kept as received.
class UndecodedInstanceAgentCommandOutputDetails final
    : public UndecodedVariant<UndecodedInstanceAgentCommandOutputDetails,
                              InstanceAgentCommandOutputDetails> {
 public:
  VariantKind Kind() const override { return VariantKind::kUndecoded; }
  std::string OutputType() const override { return Discriminator; }
  std::string String() const override;
};

}  // namespace tolvex::instanceagent
