/*
 * Defines the field tables, the polymorphic decoding entry and the text forms for the
 * output-target variants. FromJson passes the object to DecodeVariant, which reads "outputType"
 * and then decodes the whole object with the table of the variant that value names. The same
 * tables give each member's JSON name and mandatory flag, so they drive decoding as well as the
 * wire and stored forms. The URI variant's String redacts the URL in a copy before formatting it.
 */
#include "agent/zri/instanceagent/instance_agent_command_output_details.h"

#include "sdk/common/http.h"
#include "sdk/common/strings.h"

namespace tolvex::instanceagent {

absl::Status InstanceAgentCommandOutputDetails::FromJson(
    const nlohmann::json& j, std::shared_ptr<InstanceAgentCommandOutputDetails>& out) {
  // The known variants' discriminators are distinct, and the fold in DecodeVariant stops at the
  // first match, so at most one of them decodes the object.
  return DecodeVariant<InstanceAgentCommandOutputDetails,
                       UndecodedInstanceAgentCommandOutputDetails,
                       InstanceAgentCommandOutputViaTextDetails,
                       InstanceAgentCommandOutputViaObjectStorageUriDetails,
                       InstanceAgentCommandOutputViaObjectStorageTupleDetails>(j, out);
}

// --- TEXT

const sdk::FieldTable& InstanceAgentCommandOutputViaTextDetails::Fields() {
  // The table is empty because TEXT carries only its discriminator. No mandatory member is
  // checked, and the stored form is just {"outputType":"TEXT"}.
  static const sdk::FieldTable table = {};
  return table;
}

// --- OBJECT_STORAGE_URI

const sdk::FieldTable& InstanceAgentCommandOutputViaObjectStorageUriDetails::Fields() {
  using R = InstanceAgentCommandOutputViaObjectStorageUriDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, OutputUri, .json = "outputUri", .mandatory = "true"),
  };
  return table;
}

std::string InstanceAgentCommandOutputViaObjectStorageUriDetails::String() const {
  // Redacting a copy leaves the record's own OutputUri whole, so the upload and the wire form
  // still see the full URL. Only the logged text is shortened.
  InstanceAgentCommandOutputViaObjectStorageUriDetails shown = *this;
  shown.OutputUri = sdk::RedactedUrl(OutputUri);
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

// --- undecoded

std::string UndecodedInstanceAgentCommandOutputDetails::String() const {
  // Prints only the discriminator. RawJson is left out, so the unknown members received never
  // appear in this text.
  return sdk::Cat("{ OutputType=", Discriminator, " }");
}

}  // namespace tolvex::instanceagent
