/*
 * Describes each member of the generic artifact record for the SDK's field machinery: its JSON key
 * and whether it is marked mandatory. It also gives the record a text form.
 */
#include "agent/zri/genericartifact/generic_artifact.h"

namespace tolvex::genericartifact {

const sdk::FieldTable& GenericArtifact::Fields() {
  using R = GenericArtifact;
  // The table is a function-local static, so it is built once on the first call, and C++11 makes
  // that first build thread-safe. Every call returns the same reference.
  static const sdk::FieldTable table = {
      ZFIELD(R, Id, .json = "id", .mandatory = "true"),
      ZFIELD(R, DisplayName, .json = "displayName", .mandatory = "true"),
      ZFIELD(R, CompartmentId, .json = "compartmentId", .mandatory = "true"),
      ZFIELD(R, RepositoryId, .json = "repositoryId", .mandatory = "true"),
      ZFIELD(R, ArtifactPath, .json = "artifactPath", .mandatory = "true"),
      ZFIELD(R, Version, .json = "version", .mandatory = "true"),
      ZFIELD(R, Sha256, .json = "sha256", .mandatory = "true"),
      ZFIELD(R, SizeInBytes, .json = "sizeInBytes", .mandatory = "true"),
      ZFIELD(R, LifecycleState, .json = "lifecycleState", .mandatory = "true"),
      ZFIELD(R, FreeformTags, .json = "freeformTags", .mandatory = "true"),
      ZFIELD(R, DefinedTags, .json = "definedTags", .mandatory = "true"),
      ZFIELD(R, TimeCreated, .json = "timeCreated", .mandatory = "true"),
  };
  return table;
}

// The text form comes from sdk::PointerString applied to the whole record.
std::string GenericArtifact::String() const { return sdk::PointerString(*this); }

}  // namespace tolvex::genericartifact
