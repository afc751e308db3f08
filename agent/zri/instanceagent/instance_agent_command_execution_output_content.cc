/*
 * Decodes and prints the execution-output variants told apart by the outputType key. FromJson
 * hands the record to DecodeVariant together with the undecoded type and the three known variants,
 * and each variant's field table lists which members it requires. String is written by hand only
 * where the plain dump would not do: the URI variant hides most of its URL, and the undecoded
 * variant shows the discriminator it received.
 */
#include "agent/zri/instanceagent/instance_agent_command_execution_output_content.h"

#include "sdk/common/http.h"
#include "sdk/common/strings.h"

namespace tolvex::instanceagent {

absl::Status InstanceAgentCommandExecutionOutputContent::FromJson(
    const nlohmann::json& j, std::shared_ptr<InstanceAgentCommandExecutionOutputContent>& out) {
  // A record whose outputType names none of the three known variants becomes the undecoded type
  // instead of an error.
  return DecodeVariant<InstanceAgentCommandExecutionOutputContent,
                       UndecodedInstanceAgentCommandExecutionOutputContent,
                       InstanceAgentCommandExecutionOutputViaTextDetails,
                       InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails,
                       InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails>(j, out);
}

// --- TEXT

const sdk::FieldTable& InstanceAgentCommandExecutionOutputViaTextDetails::Fields() {
  using R = InstanceAgentCommandExecutionOutputViaTextDetails;
  // Only the exit code is required; the text and its SHA-256 may both be absent.
  static const sdk::FieldTable table = {
      ZFIELD(R, ExitCode, .json = "exitCode", .mandatory = "true"),
      ZFIELD(R, Message, .json = "message", .mandatory = "false"),
      ZFIELD(R, Text, .json = "text", .mandatory = "false"),
      ZFIELD(R, TextSha256, .json = "textSha256", .mandatory = "false"),
  };
  return table;
}

// --- OBJECT_STORAGE_URI

const sdk::FieldTable& InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails::Fields() {
  using R = InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, ExitCode, .json = "exitCode", .mandatory = "true"),
      ZFIELD(R, OutputUri, .json = "outputUri", .mandatory = "true"),
      ZFIELD(R, Message, .json = "message", .mandatory = "false"),
  };
  return table;
}

std::string InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails::String() const {
  // Only the copy gets the redacted URL, so the object itself keeps the full one for encoding.
  InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails shown = *this;
  shown.OutputUri = sdk::RedactedUrl(OutputUri);
  return sdk::PointerString(shown);
}

// --- OBJECT_STORAGE_TUPLE

const sdk::FieldTable& InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails::Fields() {
  using R = InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails;
  // All three location names are required, where the URI variant needs only outputUri.
  static const sdk::FieldTable table = {
      ZFIELD(R, ExitCode, .json = "exitCode", .mandatory = "true"),
      ZFIELD(R, BucketName, .json = "bucketName", .mandatory = "true"),
      ZFIELD(R, NamespaceName, .json = "namespaceName", .mandatory = "true"),
      ZFIELD(R, ObjectName, .json = "objectName", .mandatory = "true"),
      ZFIELD(R, Message, .json = "message", .mandatory = "false"),
  };
  return table;
}

// --- undecoded

const sdk::FieldTable& UndecodedInstanceAgentCommandExecutionOutputContent::Fields() {
  using R = UndecodedInstanceAgentCommandExecutionOutputContent;
  // Both members are optional, because a variant the plugin does not know need not carry them.
  static const sdk::FieldTable table = {
      ZFIELD(R, ExitCode, .json = "exitCode", .mandatory = "false"),
      ZFIELD(R, Message, .json = "message", .mandatory = "false"),
  };
  return table;
}

std::string UndecodedInstanceAgentCommandExecutionOutputContent::String() const {
  // Written by hand so that the received discriminator is shown beside the two common members.
  return sdk::Cat("{ OutputType=", Discriminator, " ExitCode=", sdk::internal::Debug(ExitCode),
                  " Message=", sdk::internal::Debug(Message), " }");
}

}  // namespace tolvex::instanceagent
