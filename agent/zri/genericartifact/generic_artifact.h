// A generic artifact as the artifacts service describes it. The agent uses only Sha256; the
// other members are decoded so that the record's text shows what the service said.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sdk/common/fields.h"
#include "sdk/common/sdk_time.h"

namespace tolvex::genericartifact {

struct GenericArtifact {
  std::optional<std::string> Id;             // "id"
  std::optional<std::string> DisplayName;    // "displayName"
  std::optional<std::string> CompartmentId;  // "compartmentId"
  std::optional<std::string> RepositoryId;   // "repositoryId"
  std::optional<std::string> ArtifactPath;   // "artifactPath"
  std::optional<std::string> Version;        // "version"
  // The lower-case hexadecimal SHA-256 of the content.
  std::optional<std::string> Sha256;                               // "sha256"
  std::optional<int64_t> SizeInBytes;                              // "sizeInBytes"
  std::optional<std::string> LifecycleState;                       // "lifecycleState"
  std::optional<std::map<std::string, std::string>> FreeformTags;  // "freeformTags"
  // Namespace -> key -> value.
  std::optional<std::map<std::string, std::map<std::string, nlohmann::json>>>
      DefinedTags;                          // "definedTags"
  std::optional<sdk::SDKTime> TimeCreated;  // "timeCreated"

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

}  // namespace tolvex::genericartifact
