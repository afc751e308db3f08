/*
 * Declares how the instance and identity metadata records map onto JSON member names, decodes JSON
 * text into those records, and turns plugin states and internal plugin names into text. Each
 * record's Fields() builds its table once, as a function-local static, and returns it by
 * reference; the generic decoder reads these tables to fill a record. Both public decode functions
 * share one template that parses the text first and then decodes it, returning the first failing
 * status. PluginDisplayName searches the catalogue that PluginNameTable returns.
 */
#include "agent/zri/instancemetadata/model.h"

#include <fmt/format.h>

namespace tolvex::instancemetadata {

const sdk::FieldTable& RegionInfo::Fields() {
  // A function-local static is built once, on the first call, and is thread-safe, so the returned
  // reference stays valid for the rest of the program.
  static const sdk::FieldTable table = {
      ZFIELD(RegionInfo, RealmKey, .json = "realmKey"),
      ZFIELD(RegionInfo, RealmDomainComponent, .json = "realmDomainComponent"),
      ZFIELD(RegionInfo, RegionKey, .json = "regionKey"),
      ZFIELD(RegionInfo, RegionIdentifier, .json = "regionIdentifier"),
  };
  return table;
}

const sdk::FieldTable& PluginsConfig::Fields() {
  static const sdk::FieldTable table = {
      ZFIELD(PluginsConfig, Name, .json = "name", .mandatory = "true"),
      ZFIELD(PluginsConfig, DesiredState, .json = "desiredState", .mandatory = "true"),
  };
  return table;
}

const sdk::FieldTable& AgentConfig::Fields() {
  static const sdk::FieldTable table = {
      ZFIELD(AgentConfig, MonitoringDisabled, .json = "monitoringDisabled"),
      ZFIELD(AgentConfig, ManagementDisabled, .json = "managementDisabled"),
      ZFIELD(AgentConfig, AllPluginsDisabled, .json = "allPluginsDisabled"),
      ZFIELD(AgentConfig, PluginsConfig, .json = "pluginsConfig"),
  };
  return table;
}

// The nested AgentConfig and RegionInfo records are decoded through their own tables and land in
// std::optional members, which are explicitly marked not mandatory, unlike most instance members.
const sdk::FieldTable& InstanceMetadata::Fields() {
  static const sdk::FieldTable table = {
      ZFIELD(InstanceMetadata, AvailabilityDomain, .json = "availabilityDomain",
             .mandatory = "true"),
      ZFIELD(InstanceMetadata, FaultDomain, .json = "faultDomain", .mandatory = "true"),
      ZFIELD(InstanceMetadata, CompartmentID, .json = "compartmentId", .mandatory = "true"),
      ZFIELD(InstanceMetadata, ID, .json = "id", .mandatory = "true"),
      ZFIELD(InstanceMetadata, Image, .json = "image", .mandatory = "true"),
      ZFIELD(InstanceMetadata, Region, .json = "region", .mandatory = "true"),
      ZFIELD(InstanceMetadata, CanonicalRegionName, .json = "canonicalRegionName",
             .mandatory = "true"),
      ZFIELD(InstanceMetadata, Shape, .json = "shape", .mandatory = "true"),
      ZFIELD(InstanceMetadata, State, .json = "state", .mandatory = "true"),
      ZFIELD(InstanceMetadata, InstancePoolID, .json = "instancePoolId"),
      ZFIELD(InstanceMetadata, DedicatedVmHostId, .json = "dedicatedVmHostId"),
      ZFIELD(InstanceMetadata, DisplayName, .json = "displayName", .mandatory = "true"),
      ZFIELD(InstanceMetadata, HostName, .json = "hostname", .mandatory = "true"),
      ZFIELD(InstanceMetadata, AgentConfig, .json = "agentConfig", .mandatory = "false"),
      ZFIELD(InstanceMetadata, RegionInfo, .json = "regionInfo", .mandatory = "false"),
      ZFIELD(InstanceMetadata, FreeformTags, .json = "freeformTags"),
      ZFIELD(InstanceMetadata, ZriAdName, .json = "zriAdName"),
  };
  return table;
}

// The JSON keys hold dots and hyphens, so they cannot follow the member names; only the
// certificate, intermediate and key entries are marked mandatory, and the CA bundles are not.
const sdk::FieldTable& IdentityMetadata::Fields() {
  static const sdk::FieldTable table = {
      ZFIELD(IdentityMetadata, CertPem, .json = "cert.pem", .mandatory = "true"),
      ZFIELD(IdentityMetadata, IntermediatePem, .json = "intermediate.pem", .mandatory = "true"),
      ZFIELD(IdentityMetadata, KeyPem, .json = "key.pem", .mandatory = "true"),
      ZFIELD(IdentityMetadata, CustomerCABundlePem, .json = "customer-ca-bundle.pem"),
      ZFIELD(IdentityMetadata, IdentityCABundlePem, .json = "identity-ca-bundle.pem"),
      ZFIELD(IdentityMetadata, InternalCABundlePem, .json = "internal-ca-bundle.pem"),
      ZFIELD(IdentityMetadata, TransitionalCABundlePem, .json = "transitional-ca-bundle.pem"),
  };
  return table;
}

namespace {

// A parse failure returns the parser's status before any record exists; a decode failure returns
// the decoder's status and drops the partly filled record. The record starts default-constructed,
// so members the decoder leaves alone keep their defaults, such as false for AgentConfig's flags.
template <typename T>
absl::StatusOr<T> Decode(std::string_view text) {
  absl::StatusOr<nlohmann::json> j = sdk::ParseJson(text);
  if (!j.ok()) return j.status();
  T record;
  if (absl::Status s = sdk::DecodeJsonRecord(*j, record); !s.ok()) return s;
  return record;
}

}  // namespace

absl::StatusOr<InstanceMetadata> DecodeInstanceMetadata(std::string_view json) {
  return Decode<InstanceMetadata>(json);
}

absl::StatusOr<IdentityMetadata> DecodeIdentityMetadata(std::string_view json) {
  return Decode<IdentityMetadata>(json);
}

// Each of the three enumerators has its own case, so the call returns inside the switch for every
// declared value.
std::string ToString(DesiredState state) {
  switch (state) {
    case DesiredState::kEnable:
      return "Enable";
    case DesiredState::kDisable:
      return "Disable";
    case DesiredState::kUnknown:
      return "Unknown";
  }
  // This is reached only for a number outside the enumeration; for example,
  // static_cast<DesiredState>(7) gives "unknown state: 7".
  return fmt::format("unknown state: {}", static_cast<int>(state));
}

// The search is linear and in table order, and the first matching entry wins; for example,
// "tolvex" gives "Tolvex Run Command". The returned view points into the static table, so it
// outlives the call.
std::string_view PluginDisplayName(std::string_view internal_name) {
  for (const PluginNameEntry& entry : PluginNameTable()) {
    if (entry.internal_name == internal_name) return entry.display_name;
  }
  // An unknown or empty internal name gives an empty view, which callers have to check for.
  return {};
}

}  // namespace tolvex::instancemetadata
