/*
 * Supplies the source variants' field tables, the polymorphic decoding entry and the text forms.
 * FromJson hands the object to DecodeVariant, which reads "sourceType" and compares it exactly
 * with each variant's discriminator. A match is case-sensitive, so "text" gives the undecoded
 * record. The whole object is then decoded against the matching variant's table. The mandatory
 * tags make a TEXT without "text", a URI without "sourceUri", or a tuple missing any of its three
 * names fail. The URI variant's String hides everything after the scheme and host.
 */
#include "agent/zri/instanceagent/instance_agent_command_source_details.h"

#include "sdk/common/http.h"
#include "sdk/common/strings.h"

namespace tolvex::instanceagent {

absl::Status InstanceAgentCommandSourceDetails::FromJson(
    const nlohmann::json& j, std::shared_ptr<InstanceAgentCommandSourceDetails>& out) {
  return DecodeVariant<InstanceAgentCommandSourceDetails,
                       UndecodedInstanceAgentCommandSourceDetails,
                       InstanceAgentCommandSourceViaTextDetails,
                       InstanceAgentCommandSourceViaObjectStorageUriDetails,
                       InstanceAgentCommandSourceViaObjectStorageTupleDetails>(j, out);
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

// --- OBJECT_STORAGE_URI

const sdk::FieldTable& InstanceAgentCommandSourceViaObjectStorageUriDetails::Fields() {
  using R = InstanceAgentCommandSourceViaObjectStorageUriDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, SourceUri, .json = "sourceUri", .mandatory = "true"),
  };
  return table;
}

std::string InstanceAgentCommandSourceViaObjectStorageUriDetails::String() const {
  // Works on a copy so the record keeps the full pre-authenticated URL for the download. Only the
  // formatted text loses the path.
  InstanceAgentCommandSourceViaObjectStorageUriDetails shown = *this;
  shown.SourceUri = sdk::RedactedUrl(SourceUri);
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

// --- undecoded

std::string UndecodedInstanceAgentCommandSourceDetails::String() const {
  // Only the discriminator is shown. RawJson stays out of the text.
  return sdk::Cat("{ SourceType=", Discriminator, " }");
}

}  // namespace tolvex::instanceagent
