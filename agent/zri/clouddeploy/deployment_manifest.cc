/*
 * Reads a deployment manifest from JSON text or from a file, and writes it back in its written
 * form. Both parse functions end in Decode, which fills an empty manifest through the field table
 * from Fields(). ToJson goes through ToStoredJson, which builds the nested artifacts and spec in
 * their own written form before StoredRecord lays out the members. String prints a copy with the
 * log URL redacted, so the stored manifest always keeps the URL in full.
 */
#include "agent/zri/clouddeploy/deployment_manifest.h"

#include <cerrno>
#include <fstream>
#include <ios>

#include "agent/zri/instanceagent/model_json.h"
#include "base/errors.h"
#include "sdk/common/http.h"
#include "sdk/common/strings.h"

namespace tolvex::clouddeploy {
namespace {

// Any decode error is returned in place of the manifest, so a caller never gets a partly filled
// one.
absl::StatusOr<DeploymentManifest> Decode(const nlohmann::json& j) {
  DeploymentManifest manifest;
  if (absl::Status s = instanceagent::DecodeModel(j, manifest); !s.ok()) return s;
  return manifest;
}

}  // namespace

const sdk::FieldTable& DeploymentManifest::Fields() {
  using R = DeploymentManifest;
  // Built once, on the first call, and shared by decoding and by ToStoredJson; the json names here
  // are the member names on the wire.
  static const sdk::FieldTable table = {
      ZFIELD(R, PipelineId, .json = "pipelineId", .mandatory = "true"),
      ZFIELD(R, StageId, .json = "stageId", .mandatory = "true"),
      ZFIELD(R, DeploymentId, .json = "deploymentId", .mandatory = "true"),
      ZFIELD(R, Artifacts, .json = "artifacts", .mandatory = "true"),
      ZFIELD(R, DeploymentSpec, .json = "deploymentSpec", .mandatory = "true"),
      ZFIELD(R, ObjectStoragePar, .json = "objectStoragePar", .mandatory = "false"),
  };
  return table;
}

absl::StatusOr<OrderedJson> DeploymentManifest::ToStoredJson() const {
  // The nested values are converted first, and each failure returns before any record is built.
  // Their written forms replace the plain encoding of those two members, so nested records keep
  // their own member order.
  absl::StatusOr<OrderedJson> artifacts = StoredValue(Artifacts);
  if (!artifacts.ok()) return artifacts.status();
  absl::StatusOr<OrderedJson> plan = StoredValue(DeploymentSpec);
  if (!plan.ok()) return plan.status();
  return instanceagent::StoredRecord(
      Fields(), this, {{"artifacts", *std::move(artifacts)}, {"deploymentSpec", *std::move(plan)}});
}

std::string DeploymentManifest::String() const {
  // String is const, and redaction must not change the stored URL, so the redaction is done on a
  // copy.
  DeploymentManifest shown = *this;
  // Only a present URL is redacted; an absent one stays absent.
  if (shown.ObjectStoragePar) shown.ObjectStoragePar = sdk::RedactedUrl(*ObjectStoragePar);
  return sdk::PointerString(shown);
}

absl::StatusOr<DeploymentManifest> ParseDeploymentManifest(std::string_view json) {
  absl::StatusOr<nlohmann::json> j = sdk::ParseJson(json);
  if (!j.ok()) return j.status();
  return Decode(*j);
}

absl::StatusOr<DeploymentManifest> ParseDeploymentManifestFile(const std::string& path) {
  // Binary mode hands the file's bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    // errno is saved at once, before another call can overwrite it.
    int err = errno;
    return base::ErrnoError("open", path, err);
  }
  nlohmann::json j;
  try {
    // The parser reads straight from the stream, so the file is never first loaded whole into a
    // string.
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    // A read error may look like an early end of input to the parser; tell it apart.
    if (in.bad()) return absl::DataLossError(sdk::Cat("read ", path, ": I/O error"));
    // Any other parse failure is malformed JSON, reported with the parser's own text.
    return absl::InvalidArgumentError(sdk::JsonErrorText(e));
  } catch (const std::ios_base::failure& e) {
    // The stream buffer throws on a read error (a directory, a failing disk).
    return absl::DataLossError(sdk::Cat("read ", path, ": ", e.what()));
  }
  // The same decoding rules apply as for text input.
  return Decode(j);
}

absl::StatusOr<std::string> ToJson(const DeploymentManifest& manifest) {
  absl::StatusOr<OrderedJson> j = manifest.ToStoredJson();
  if (!j.ok()) return j.status();
  return instanceagent::MarshalOrdered(*j);
}

}  // namespace tolvex::clouddeploy
