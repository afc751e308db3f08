#include "agent/zri/instanceagent/instance_agent_command_source_details.h"

#include "sdk/common/strings.h"

namespace tolvex::instanceagent {

absl::Status InstanceAgentCommandSourceDetails::FromJson(
    const nlohmann::json& j, std::shared_ptr<InstanceAgentCommandSourceDetails>& out) {
  return DecodeVariant<InstanceAgentCommandSourceDetails,
                       UndecodedInstanceAgentCommandSourceDetails,
                       InstanceAgentCommandSourceViaTextDetails,
                       InstanceAgentCommandSourceViaObjectStorageUriDetails,
                       InstanceAgentCommandSourceViaObjectStorageTupleDetails>(j, kSourceTypeKey,
                                                                               out);
}

// --- TEXT

const sdk::FieldTable& InstanceAgentCommandSourceViaTextDetails::Fields() {
  using R = InstanceAgentCommandSourceViaTextDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, Text, .json = "text", .mandatory = "true"),
      ZFIELD(R, TextSha256, .json = "textSha256", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandSourceViaTextDetails::ToJson() const {
  return EncodeVariant(kSourceTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandSourceViaTextDetails::ToStoredJson() const {
  return StoredRecord(Fields(), this, {}, {kSourceTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandSourceViaTextDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandSourceViaTextDetails& out) {
  return DecodeModel(j, out);
}

// --- OBJECT_STORAGE_URI

const sdk::FieldTable& InstanceAgentCommandSourceViaObjectStorageUriDetails::Fields() {
  using R = InstanceAgentCommandSourceViaObjectStorageUriDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, SourceUri, .json = "sourceUri", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandSourceViaObjectStorageUriDetails::ToJson()
    const {
  return EncodeVariant(kSourceTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandSourceViaObjectStorageUriDetails::ToStoredJson()
    const {
  return StoredRecord(Fields(), this, {}, {kSourceTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandSourceViaObjectStorageUriDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandSourceViaObjectStorageUriDetails& out) {
  return DecodeModel(j, out);
}

std::string InstanceAgentCommandSourceViaObjectStorageUriDetails::String() const {
  InstanceAgentCommandSourceViaObjectStorageUriDetails shown = *this;
  shown.SourceUri = RedactedUrl(SourceUri);
  return sdk::PointerString(shown);
}

// --- OBJECT_STORAGE_TUPLE

const sdk::FieldTable& InstanceAgentCommandSourceViaObjectStorageTupleDetails::Fields() {
  using R = InstanceAgentCommandSourceViaObjectStorageTupleDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, BucketName, .json = "bucketName", .mandatory = "true"),
      ZFIELD(R, NamespaceName, .json = "namespaceName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .json = "objectName", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandSourceViaObjectStorageTupleDetails::ToJson()
    const {
  return EncodeVariant(kSourceTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandSourceViaObjectStorageTupleDetails::ToStoredJson()
    const {
  return StoredRecord(Fields(), this, {}, {kSourceTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandSourceViaObjectStorageTupleDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandSourceViaObjectStorageTupleDetails& out) {
  return DecodeModel(j, out);
}

// --- undecoded

std::string UndecodedInstanceAgentCommandSourceDetails::String() const {
  return sdk::Cat("{ SourceType=", Discriminator, " }");
}

absl::Status UndecodedInstanceAgentCommandSourceDetails::Decode(
    std::string source_type, const nlohmann::json& j,
    std::shared_ptr<InstanceAgentCommandSourceDetails>& out) {
  out = std::make_shared<UndecodedInstanceAgentCommandSourceDetails>(std::move(source_type), j);
  return absl::OkStatus();
}

}  // namespace tolvex::instanceagent
