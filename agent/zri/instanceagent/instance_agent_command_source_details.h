// Where a command's script comes from: a polymorphic record told apart by "sourceType".
//
// Decoding reads the discriminator first and then the whole object as the variant it names;
// a discriminator outside the known three gives UndecodedInstanceAgentCommandSourceDetails,
// which keeps the discriminator and the raw JSON (no script is fetched for it).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

inline constexpr std::string_view kSourceTypeKey = "sourceType";

class InstanceAgentCommandSourceDetails {
 public:
  static constexpr std::string_view kDiscriminatorKey = kSourceTypeKey;

  virtual ~InstanceAgentCommandSourceDetails() = default;

  virtual VariantKind Kind() const = 0;
  // The discriminator value ("TEXT", ...; for an undecoded record, the value received).
  virtual std::string SourceType() const = 0;
  // The wire form: the discriminator and the variant's members, absent optional ones left out.
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
  // The stored form: the discriminator first, then the members in order, absent ones as null.
  virtual absl::StatusOr<OrderedJson> ToStoredJson() const = 0;
  virtual std::string String() const = 0;

  // Two-pass decoding by "sourceType" (null is handled by the caller as an absent record).
  static absl::Status FromJson(const nlohmann::json& j,
                               std::shared_ptr<InstanceAgentCommandSourceDetails>& out);
};

// "TEXT": the script inline.
class InstanceAgentCommandSourceViaTextDetails final
    : public ModelVariant<InstanceAgentCommandSourceViaTextDetails,
                          InstanceAgentCommandSourceDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorText;

  std::string Text;                       // the script
  std::optional<std::string> TextSha256;  // its digest, as the service gives it

  VariantKind Kind() const override { return VariantKind::kText; }
  std::string SourceType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_URI": a pre-authenticated object URL (never written out in full).
class InstanceAgentCommandSourceViaObjectStorageUriDetails final
    : public ModelVariant<InstanceAgentCommandSourceViaObjectStorageUriDetails,
                          InstanceAgentCommandSourceDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageUri;

  std::string SourceUri;

  VariantKind Kind() const override { return VariantKind::kObjectStorageUri; }
  std::string SourceType() const override { return std::string(kDiscriminator); }
  // The URL shows only its scheme and host.
  std::string String() const override;
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_TUPLE": an object named by bucket, namespace and object name.
class InstanceAgentCommandSourceViaObjectStorageTupleDetails final
    : public ModelVariant<InstanceAgentCommandSourceViaObjectStorageTupleDetails,
                          InstanceAgentCommandSourceDetails> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageTuple;

  std::string BucketName;
  std::string NamespaceName;
  std::string ObjectName;

  VariantKind Kind() const override { return VariantKind::kObjectStorageTuple; }
  std::string SourceType() const override { return std::string(kDiscriminator); }
  static const sdk::FieldTable& Fields();
};

// A source with a discriminator this plugin does not know. Not an error: it is kept as
// received and encodes back to the same JSON.
class UndecodedInstanceAgentCommandSourceDetails final
    : public UndecodedVariant<UndecodedInstanceAgentCommandSourceDetails,
                              InstanceAgentCommandSourceDetails> {
 public:
  VariantKind Kind() const override { return VariantKind::kUndecoded; }
  std::string SourceType() const override { return Discriminator; }
  std::string String() const override;
};

}  // namespace tolvex::instanceagent
