// The documents of the instance metadata service: the instance document (identity, region,
// shape, agent configuration) and the identity document (certificates and CA bundles).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "sdk/common/fields.h"

namespace tolvex::instancemetadata {

struct RegionInfo {
  std::string RealmKey;              // "realmKey"
  std::string RealmDomainComponent;  // "realmDomainComponent"
  std::string RegionKey;             // "regionKey"
  std::string RegionIdentifier;      // "regionIdentifier"
  static const sdk::FieldTable& Fields();
};

struct PluginsConfig {
  std::string Name;          // "name": the plugin's public display name
  std::string DesiredState;  // "desiredState": "ENABLED" or "DISABLED"
  static const sdk::FieldTable& Fields();
};

struct AgentConfig {
  bool MonitoringDisabled = false;                             // "monitoringDisabled"
  bool ManagementDisabled = false;                             // "managementDisabled"
  bool AllPluginsDisabled = false;                             // "allPluginsDisabled"
  std::vector<instancemetadata::PluginsConfig> PluginsConfig;  // "pluginsConfig"
  static const sdk::FieldTable& Fields();
};

struct InstanceMetadata {
  std::string AvailabilityDomain;                            // "availabilityDomain"
  std::string FaultDomain;                                   // "faultDomain"
  std::string CompartmentID;                                 // "compartmentId"
  std::string ID;                                            // "id"
  std::string Image;                                         // "image"
  std::string Region;                                        // "region"
  std::string CanonicalRegionName;                           // "canonicalRegionName"
  std::string Shape;                                         // "shape"
  std::string State;                                         // "state"
  std::string InstancePoolID;                                // "instancePoolId"
  std::string DedicatedVmHostId;                             // "dedicatedVmHostId"
  std::string DisplayName;                                   // "displayName"
  std::string HostName;                                      // "hostname"
  std::optional<instancemetadata::AgentConfig> AgentConfig;  // "agentConfig"
  std::optional<instancemetadata::RegionInfo> RegionInfo;    // "regionInfo"
  std::map<std::string, std::string> FreeformTags;           // "freeformTags"
  std::string ZriAdName;                                     // "zriAdName"
  static const sdk::FieldTable& Fields();
};

struct IdentityMetadata {
  std::string CertPem;                  // "cert.pem"
  std::string IntermediatePem;          // "intermediate.pem"
  std::string KeyPem;                   // "key.pem"
  std::string CustomerCABundlePem;      // "customer-ca-bundle.pem"
  std::string IdentityCABundlePem;      // "identity-ca-bundle.pem"
  std::string InternalCABundlePem;      // "internal-ca-bundle.pem"
  std::string TransitionalCABundlePem;  // "transitional-ca-bundle.pem"
  static const sdk::FieldTable& Fields();
};

// Decodes a document's JSON text (unknown members are ignored, absent ones stay empty).
absl::StatusOr<InstanceMetadata> DecodeInstanceMetadata(std::string_view json);
absl::StatusOr<IdentityMetadata> DecodeIdentityMetadata(std::string_view json);

// A plugin's desired state from the agent configuration.
enum class DesiredState : int { kEnable = 0, kDisable = 1, kUnknown = 2 };
// "Enable", "Disable", "Unknown"; "unknown state: %d" for any other number.
std::string ToString(DesiredState state);

// The host agent's plugin catalogue: internal plugin name -> public display name under which
// the metadata's "pluginsConfig" lists it. This plugin is "tolvex".
struct PluginNameEntry {
  std::string_view internal_name;
  std::string_view display_name;
};
const std::vector<PluginNameEntry>& PluginNameTable();
// The display name of an internal name, or empty text.
std::string_view PluginDisplayName(std::string_view internal_name);

}  // namespace tolvex::instancemetadata
