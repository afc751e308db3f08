// The result sent in an execution update: a polymorphic record told apart by "outputType".
// Every variant offers its exit code and message through GetExitCode and GetMessage, so that
// callers can read them without knowing the variant.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/instance_agent_command_output_details.h"
#include "agent/zri/instanceagent/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

class InstanceAgentCommandExecutionOutputContent {
 public:
  static constexpr std::string_view kDiscriminatorKey = kOutputTypeKey;

  virtual ~InstanceAgentCommandExecutionOutputContent() = default;

  virtual VariantKind Kind() const = 0;
  // The discriminator value ("TEXT", ...; for an undecoded record, the value received).
  virtual std::string OutputType() const = 0;
  // The exit code (always present in the known variants).
  virtual std::optional<int64_t> GetExitCode() const = 0;
  virtual std::optional<std::string> GetMessage() const = 0;
  virtual absl::StatusOr<nlohmann::json> ToJson() const = 0;
  virtual absl::StatusOr<OrderedJson> ToStoredJson() const = 0;
  virtual std::string String() const = 0;

  // Two-pass decoding by "outputType" (used when an update is read back from the store).
  static absl::Status FromJson(const nlohmann::json& j,
                               std::shared_ptr<InstanceAgentCommandExecutionOutputContent>& out);
};

// "TEXT": the output inline.
class InstanceAgentCommandExecutionOutputViaTextDetails final
    : public ModelVariant<InstanceAgentCommandExecutionOutputViaTextDetails,
                          InstanceAgentCommandExecutionOutputContent> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorText;

  int64_t ExitCode = 0;
  std::optional<std::string> Message;
  std::optional<std::string> Text;
  std::optional<std::string> TextSha256;

  VariantKind Kind() const override { return VariantKind::kText; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  std::optional<int64_t> GetExitCode() const override { return ExitCode; }
  std::optional<std::string> GetMessage() const override { return Message; }
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_URI": the output was uploaded to a pre-authenticated object URL.
class InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails final
    : public ModelVariant<InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails,
                          InstanceAgentCommandExecutionOutputContent> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageUri;

  int64_t ExitCode = 0;
  std::string OutputUri;
  std::optional<std::string> Message;

  VariantKind Kind() const override { return VariantKind::kObjectStorageUri; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  std::optional<int64_t> GetExitCode() const override { return ExitCode; }
  std::optional<std::string> GetMessage() const override { return Message; }
  // The URL shows only its scheme and host.
  std::string String() const override;
  static const sdk::FieldTable& Fields();
};

// "OBJECT_STORAGE_TUPLE": the output was uploaded to bucket, namespace and object name.
class InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails final
    : public ModelVariant<InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails,
                          InstanceAgentCommandExecutionOutputContent> {
 public:
  static constexpr std::string_view kDiscriminator = kDiscriminatorObjectStorageTuple;

  int64_t ExitCode = 0;
  std::string BucketName;
  std::string NamespaceName;
  std::string ObjectName;
  std::optional<std::string> Message;

  VariantKind Kind() const override { return VariantKind::kObjectStorageTuple; }
  std::string OutputType() const override { return std::string(kDiscriminator); }
  std::optional<int64_t> GetExitCode() const override { return ExitCode; }
  std::optional<std::string> GetMessage() const override { return Message; }
  static const sdk::FieldTable& Fields();
};

// An execution output with a discriminator this plugin does not know, kept as received; its
// "exitCode" and "message", members common to every variant, are read when present.
class UndecodedInstanceAgentCommandExecutionOutputContent final
    : public UndecodedVariant<UndecodedInstanceAgentCommandExecutionOutputContent,
                              InstanceAgentCommandExecutionOutputContent> {
 public:
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Message;

  VariantKind Kind() const override { return VariantKind::kUndecoded; }
  std::string OutputType() const override { return Discriminator; }
  std::optional<int64_t> GetExitCode() const override { return ExitCode; }
  std::optional<std::string> GetMessage() const override { return Message; }
  std::string String() const override;
  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::instanceagent
