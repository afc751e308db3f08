#include "agent/zri/instanceagent/instance_agent_command_output_details.h"

#include "sdk/common/strings.h"

namespace tolvex::instanceagent {

absl::Status InstanceAgentCommandOutputDetails::FromJson(
    const nlohmann::json& j, std::shared_ptr<InstanceAgentCommandOutputDetails>& out) {
  return DecodeVariant<InstanceAgentCommandOutputDetails,
                       UndecodedInstanceAgentCommandOutputDetails,
                       InstanceAgentCommandOutputViaTextDetails,
                       InstanceAgentCommandOutputViaObjectStorageUriDetails,
                       InstanceAgentCommandOutputViaObjectStorageTupleDetails>(j, kOutputTypeKey,
                                                                               out);
}

// --- TEXT

const sdk::FieldTable& InstanceAgentCommandOutputViaTextDetails::Fields() {
  static const sdk::FieldTable table = {};
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandOutputViaTextDetails::ToJson() const {
  return EncodeVariant(kOutputTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandOutputViaTextDetails::ToStoredJson() const {
  return StoredRecord(Fields(), this, {}, {kOutputTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandOutputViaTextDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandOutputViaTextDetails& out) {
  return DecodeModel(j, out);
}

// --- OBJECT_STORAGE_URI

const sdk::FieldTable& InstanceAgentCommandOutputViaObjectStorageUriDetails::Fields() {
  using R = InstanceAgentCommandOutputViaObjectStorageUriDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, OutputUri, .json = "outputUri", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandOutputViaObjectStorageUriDetails::ToJson()
    const {
  return EncodeVariant(kOutputTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandOutputViaObjectStorageUriDetails::ToStoredJson()
    const {
  return StoredRecord(Fields(), this, {}, {kOutputTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandOutputViaObjectStorageUriDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandOutputViaObjectStorageUriDetails& out) {
  return DecodeModel(j, out);
}

std::string InstanceAgentCommandOutputViaObjectStorageUriDetails::String() const {
  InstanceAgentCommandOutputViaObjectStorageUriDetails shown = *this;
  shown.OutputUri = RedactedUrl(OutputUri);
  return sdk::PointerString(shown);
}

// --- OBJECT_STORAGE_TUPLE

const sdk::FieldTable& InstanceAgentCommandOutputViaObjectStorageTupleDetails::Fields() {
  using R = InstanceAgentCommandOutputViaObjectStorageTupleDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, BucketName, .json = "bucketName", .mandatory = "true"),
      ZFIELD(R, NamespaceName, .json = "namespaceName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .json = "objectName", .mandatory = "true"),
  };
  return table;
}

absl::StatusOr<nlohmann::json> InstanceAgentCommandOutputViaObjectStorageTupleDetails::ToJson()
    const {
  return EncodeVariant(kOutputTypeKey, kDiscriminator, Fields(), this);
}

absl::StatusOr<OrderedJson> InstanceAgentCommandOutputViaObjectStorageTupleDetails::ToStoredJson()
    const {
  return StoredRecord(Fields(), this, {}, {kOutputTypeKey, kDiscriminator});
}

absl::Status InstanceAgentCommandOutputViaObjectStorageTupleDetails::FromJson(
    const nlohmann::json& j, InstanceAgentCommandOutputViaObjectStorageTupleDetails& out) {
  return DecodeModel(j, out);
}

// --- undecoded

std::string UndecodedInstanceAgentCommandOutputDetails::String() const {
  return sdk::Cat("{ OutputType=", Discriminator, " }");
}

absl::Status UndecodedInstanceAgentCommandOutputDetails::Decode(
    std::string output_type, const nlohmann::json& j,
    std::shared_ptr<InstanceAgentCommandOutputDetails>& out) {
  out = std::make_shared<UndecodedInstanceAgentCommandOutputDetails>(std::move(output_type), j);
  return absl::OkStatus();
}

}  // namespace tolvex::instanceagent
