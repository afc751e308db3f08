// Regions, realms and service endpoints of the Zembra cloud.
//
// A region text (a full identifier such as "us-seattle-1" or its short code "sea") becomes a
// canonical Region; the region's realm gives the second-level domain that service host names
// end in. Region knowledge starts with the built-in tables (regions_table.cc) and can grow at
// run time from three extra sources, each tried only when a region text is not recognised:
// the file ~/.zri/regions-config.json, the environment variable ZRI_REGION_METADATA and the
// instance metadata service's regionInfo document.
//
// The mutable tables and the sources' one-time switches live in a RegionTables object. The
// process uses RegionTables::Default(); tests build their own instance with fake sources.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tolvex::sdk {

class Region;

// The default realm: regions of unknown realm use its second-level domain.
inline constexpr std::string_view kDefaultRealm = "zr1";

// Environment variable holding one JSON region metadata record.
inline constexpr std::string_view kRegionMetadataEnvVar = "ZRI_REGION_METADATA";

// One region metadata record as read from a file, the environment or the metadata service.
// Values are lower-cased when read.
struct RegionMetadata {
  std::string region_key;              // "regionKey": the short code
  std::string realm_key;               // "realmKey": the realm code
  std::string region_identifier;       // "regionIdentifier": the full region identifier
  std::string realm_domain_component;  // "realmDomainComponent": the second-level domain
};

// The instance metadata service's region record: URL path below the metadata address, the
// header it requires and the time limit of the call.
inline constexpr std::string_view kRegionInfoPath = "/zvk/v2/instance/regionInfo";
inline constexpr std::string_view kRegionInfoAuthorization = "Bearer Zembra";
inline constexpr std::chrono::seconds kRegionInfoTimeout{10};

// "http://" + metadata address (host or host:port) + kRegionInfoPath.
std::string RegionInfoUrl(std::string_view metadata_address);

// The errors a region-info fetcher returns for its three failure kinds, with their texts.
absl::Status RegionInfoTransportError(std::string_view error);  // the call itself failed
absl::Status RegionInfoBodyReadError(std::string_view error);   // reading the body failed
absl::Status RegionInfoStatusError(std::string_view url, std::string_view status_line,
                                   std::string_view body);  // a status other than 200

// Chooses the home directory that holds ".zri": the account's home directory when known,
// else the variable HOME, else USERPROFILE; empty when none is set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::string ChooseHomeDirectory(const std::string& account_home, const EnvLookup& getenv);

// The process environment, through getenv(3).
std::optional<std::string> ProcessEnv(const std::string& name);

// The home directory of the account running the process (ChooseHomeDirectory with the
// password database entry of the effective user and the process environment).
std::string UserHomeDirectory();

// The region, realm and domain tables with the extra region sources. Thread-safe: the three
// tables and the three switches are guarded by one lock; the metadata call is made outside it.
class RegionTables {
 public:
  // Returns the regionInfo JSON document of the instance metadata service, or an error
  // (transport, body read or non-200 status; see the RegionInfo*Error helpers).
  using RegionInfoFetcher = std::function<absl::StatusOr<std::string>()>;
  // Receives the debug lines of region lookups (one line per call, no line feed).
  using DebugLog = std::function<void(std::string_view line)>;

  struct Options {
    // Reads ZRI_REGION_METADATA. Default: the process environment.
    EnvLookup getenv;
    // The directory that holds ".zri/regions-config.json". Default: UserHomeDirectory().
    std::function<std::string()> home_directory;
    // The regionInfo source. Default: none, so metadata lookups fail (and keep their switch
    // on) until SetRegionInfoFetcher plugs in the metadata client.
    RegionInfoFetcher fetch_region_info;
    // Default: debug lines of the SDK's diagnostic log (DefaultSdkLogger()).
    DebugLog debug_log;
  };

  // Starts from the built-in tables, with the file and environment switches on and the
  // metadata switch off.
  explicit RegionTables(Options options = {});
  RegionTables(const RegionTables&) = delete;
  RegionTables& operator=(const RegionTables&) = delete;

  // The process-wide tables.
  static RegionTables& Default();

  // Turns a region text into a canonical region: a short code (any case) gives its region
  // identifier, a known identifier (any case) itself; any other text is looked up in the extra
  // sources and, when none knows it, returned unchanged. Never fails.
  Region StringToRegion(std::string_view text);

  // The realm of a region; nullopt when the region is in no table.
  std::optional<std::string> RealmForRegion(std::string_view region) const;
  // The second-level domain of a realm; nullopt when the realm is in no table.
  std::optional<std::string> DomainForRealm(std::string_view realm) const;
  // The second-level domain of the region's realm, or of the default realm when the region or
  // its realm is unknown (with a debug line).
  std::string SecondLevelDomain(std::string_view region) const;

  // Switches on the metadata source (done when an instance-principal configuration provider
  // is created). It stays on until a lookup succeeds.
  void EnableInstanceMetadataLookup();
  // Plugs in the regionInfo source.
  void SetRegionInfoFetcher(RegionInfoFetcher fetcher);

 private:
  // Each returns whether a record matched `text` (and replaced it).
  bool CheckConfigFileLocked(std::string& text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool CheckEnvLocked(std::string& text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CheckInstanceMetadata(std::string& text) ABSL_LOCKS_EXCLUDED(mu_);
  // Adds a valid record to the tables (unless its region is known); false for an invalid one.
  bool AddRecordLocked(const RegionMetadata& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<std::string> LookUpDomainLocked(std::string_view region) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Debug(std::string_view line) const;

  // Constant after construction.
  const EnvLookup getenv_;
  const std::function<std::string()> home_directory_;
  const DebugLog debug_log_;

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> short_codes_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> region_realms_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> realm_domains_ ABSL_GUARDED_BY(mu_);
  bool check_file_ ABSL_GUARDED_BY(mu_) = true;
  bool check_env_ ABSL_GUARDED_BY(mu_) = true;
  bool check_metadata_ ABSL_GUARDED_BY(mu_) = false;
  RegionInfoFetcher fetch_region_info_ ABSL_GUARDED_BY(mu_);
};

// A canonical region: normally the lower-case region identifier; an unrecognised region text
// is kept as given. Cheap to copy.
class Region {
 public:
  Region() = default;
  explicit Region(std::string id) : id_(std::move(id)) {}

  const std::string& str() const { return id_; }
  bool empty() const { return id_.empty(); }

  // service + "." + region + "." + second-level domain, without a scheme.
  std::string Endpoint(std::string_view service,
                       const RegionTables& tables = RegionTables::Default()) const;
  // An empty template gives Endpoint(service). Otherwise the first "{serviceEndpointPrefix}"
  // becomes the service prefix, then the first "{region}" the region, then the first
  // "{secondLevelDomain}" the second-level domain.
  std::string EndpointForTemplate(std::string_view service, std::string_view endpoint_template,
                                  const RegionTables& tables = RegionTables::Default()) const;
  std::string secondLevelDomain(const RegionTables& tables = RegionTables::Default()) const;

  friend bool operator==(const Region&, const Region&) = default;

 private:
  std::string id_;
};

// StringToRegion on the process-wide tables.
Region StringToRegion(std::string_view text);

// Endpoint templates of the services the agent calls.
struct ServiceEndpointTemplate {
  std::string_view prefix;
  std::string_view endpoint_template;
};
inline constexpr ServiceEndpointTemplate kInstanceAgentEndpoint{
    "instance-agent", "https://instance-agent.{region}.zri.{secondLevelDomain}"};
inline constexpr ServiceEndpointTemplate kObjectStorageEndpoint{
    "objectstorage", "https://objectstorage.{region}.{secondLevelDomain}"};
inline constexpr ServiceEndpointTemplate kSecretsEndpoint{
    "secrets", "https://secrets.vaults.{region}.zri.{secondLevelDomain}"};
inline constexpr ServiceEndpointTemplate kArtifactsEndpoint{
    "artifacts", "https://artifacts.{region}.zri.{secondLevelDomain}"};
inline constexpr ServiceEndpointTemplate kGenericArtifactsContentEndpoint{
    "genericartifactscontent", "https://generic.artifacts.{region}.zri.{secondLevelDomain}"};
inline constexpr ServiceEndpointTemplate kIaasEndpoint{"iaas",
                                                       "https://iaas.{region}.{secondLevelDomain}"};
// The federation service has no template: its host is Region::Endpoint(kAuthServicePrefix).
inline constexpr std::string_view kAuthServicePrefix = "auth";

// The template of a service prefix above; nullopt for "auth" and unknown prefixes.
std::optional<std::string_view> EndpointTemplateForService(std::string_view prefix);

// The installation setting endpointOverrides: service prefix -> base URL that replaces the
// region-derived host. An empty value means no override.
using EndpointOverrides = std::map<std::string, std::string, std::less<>>;

// The override for a service prefix, with trailing slashes removed; nullopt when there is
// none or it is empty.
std::optional<std::string> EndpointOverride(const EndpointOverrides& overrides,
                                            std::string_view service);
// The override for the service when there is one, else `endpoint`.
std::string ApplyEndpointOverride(const EndpointOverrides& overrides, std::string_view service,
                                  std::string endpoint);
// The endpoint of a service in a region: the override when there is one, else the service's
// template filled for the region, else (for "auth" and other prefixes without template)
// Region::Endpoint(service).
std::string ServiceEndpoint(const Region& region, std::string_view service,
                            const EndpointOverrides& overrides,
                            const RegionTables& tables = RegionTables::Default());

// Built-in data (regions_table.cc).
struct BuiltInRegionEntry {
  std::string_view key;
  std::string_view value;
};
struct BuiltInRegionData {
  std::span<const BuiltInRegionEntry> short_codes;    // short code -> region identifier
  std::span<const BuiltInRegionEntry> region_realms;  // region identifier -> realm code
  std::span<const BuiltInRegionEntry> realm_domains;  // realm code -> second-level domain
};
const BuiltInRegionData& BuiltInRegions();

// The special region (canonical name "sea" or "us-seattle-1", compared exactly) is served by
// fixed hosts instead of region-derived ones.
struct SpecialRegionHosts {
  std::string_view command_service;
  std::string_view object_storage;
  std::string_view auth;
};
bool IsSpecialRegion(std::string_view canonical_region_name);
const SpecialRegionHosts& SpecialRegionFixedHosts();

}  // namespace tolvex::sdk
