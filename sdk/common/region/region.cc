/*
 * Turns region text into a region identifier and builds service endpoint hostnames from it.
 * RegionTables keeps three maps under mu_: short code to region identifier, region identifier to
 * realm, and realm to second-level domain, all seeded from built-in data. StringToRegion tries the
 * maps first. It then tries at most once each a JSON array file under the home directory and one
 * JSON record from an environment variable, and finally a fetched instance-metadata body outside
 * the lock. Each valid record only adds entries. Endpoint functions prefer an override, then a
 * per-service template, then the "service.region.domain" form.
 */
#include "sdk/common/region/region.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "sdk/common/sdk_log.h"

namespace tolvex::sdk {
namespace {

using Json = nlohmann::json;

// Joins text pieces (the Debian build of absl keeps its own string_view, so StrCat does not
// take std::string_view).
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  // Each part must convert to std::string_view; the fold expression appends the parts in argument
  // order.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Lowers ASCII letters only; every other byte is left unchanged, independent of locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Region lookups write their debug lines to the SDK's diagnostic log.
void SdkDebugLine(std::string_view line) {
  const SdkLogger& logger = *DefaultSdkLogger();
  // The line is written only when the SDK logger is at debug level.
  if (logger.IfDebug()) {
    logger.Write(SdkLogLevel::kDebug, __FILE__, __LINE__, line);
  }
}

// The text of an error, as %v prints it.
std::string ErrorText(const absl::Status& status) { return std::string(status.message()); }

// The configuration file is read from <home>/.zri/regions-config.json.
constexpr std::string_view kConfigDirectory = ".zri";
constexpr std::string_view kConfigFileName = "regions-config.json";

// Member names of a region metadata record, in the order they are checked.
constexpr std::string_view kRegionKey = "regionKey";
constexpr std::string_view kRealmKey = "realmKey";
constexpr std::string_view kRegionIdentifier = "regionIdentifier";
constexpr std::string_view kRealmDomainComponent = "realmDomainComponent";

// Reads one record from a JSON value. A member that is absent or null stays empty (the
// validity check reports it); a member of another type makes the whole document undecodable.
absl::StatusOr<RegionMetadata> DecodeRecord(const Json& value) {
  // A non-object value, such as an array from the environment variable, fails the whole decode.
  if (!value.is_object()) {
    return absl::InvalidArgumentError(
        Cat("cannot decode ", value.type_name(), " as a region metadata object"));
  }
  RegionMetadata record;
  const std::pair<std::string_view, std::string*> members[] = {
      {kRegionKey, &record.region_key},
      {kRealmKey, &record.realm_key},
      {kRegionIdentifier, &record.region_identifier},
      {kRealmDomainComponent, &record.realm_domain_component},
  };
  for (const auto& [name, field] : members) {
    auto it = value.find(name);
    // A missing or null member is left empty, and AddRecordLocked later rejects the record and
    // logs which member is missing.
    if (it == value.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return absl::InvalidArgumentError(
          Cat("cannot decode ", it->type_name(), " as the text member ", name));
    }
    *field = Lower(it->get_ref<const std::string&>());
  }
  return record;
}

// Parses a document; parse errors become a status with the parser's text.
absl::StatusOr<Json> ParseJson(std::istream& in) {
  try {
    // The JSON parser throws on malformed input; both overloads turn that into a status so callers
    // only log and move on.
    return Json::parse(in);
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

absl::StatusOr<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

// Records of the configuration file: a JSON array of region metadata objects.
absl::StatusOr<std::vector<RegionMetadata>> DecodeRecordList(const Json& doc) {
  if (!doc.is_array()) {
    return absl::InvalidArgumentError(
        Cat("cannot decode ", doc.type_name(), " as a list of region metadata"));
  }
  std::vector<RegionMetadata> records;
  // A single bad element fails the whole list, so no record from that file is added.
  for (const Json& item : doc) {
    auto record = DecodeRecord(item);
    if (!record.ok()) {
      return record.status();
    }
    records.push_back(*std::move(record));
  }
  return records;
}

// A record matches a region text by its short code or its identifier. Record values are
// lower case, so the text is compared lower-cased too; otherwise "MYR" would miss the record
// "myr" on first sight and only be recognised on the next lookup.
bool Matches(const RegionMetadata& record, std::string_view text) {
  // For example, the text "MYR" becomes "myr" and matches a record whose region_key is "myr"; the
  // caller then replaces the text with that record's region_identifier.
  std::string lower = Lower(text);
  return record.region_key == lower || record.region_identifier == lower;
}

// Replaces the first occurrence of `from` in `s` by `to`.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced; a template naming a placeholder twice keeps the second
  // copy.
  size_t pos = s.find(from);
  if (pos != std::string::npos) {
    s.replace(pos, from.size(), to);
  }
}

std::string DomainOfDefaultRealm(const std::map<std::string, std::string, std::less<>>& domains) {
  auto it = domains.find(kDefaultRealm);
  // Gives an empty domain when even the default realm has none, so an endpoint would end in ".".
  return it == domains.end() ? std::string() : it->second;
}

template <typename Map>
void Fill(Map& map, std::span<const BuiltInRegionEntry> entries) {
  for (const auto& e : entries) {
    // emplace keeps the first value for a duplicate key in the built-in data.
    map.emplace(e.key, e.value);
  }
}

}  // namespace

std::string RegionInfoUrl(std::string_view metadata_address) {
  return Cat("http://", metadata_address, kRegionInfoPath);
}

absl::Status RegionInfoTransportError(std::string_view error) {
  return absl::UnavailableError(Cat("Failed to call instance metadata service. Error: ", error));
}

absl::Status RegionInfoBodyReadError(std::string_view error) {
  return absl::UnavailableError(
      Cat("Failed to get region information from response body. Error: ", error));
}

absl::Status RegionInfoStatusError(std::string_view url, std::string_view status_line,
                                   std::string_view body) {
  return absl::UnavailableError(
      Cat("HTTP Get failed: URL: ", url, ", Status: ", status_line, ", Message: ", body));
}

std::string ChooseHomeDirectory(const std::string& account_home, const EnvLookup& getenv) {
  if (!account_home.empty()) {
    return account_home;
  }
  // The account's home directory wins, then HOME, then USERPROFILE; empty values are skipped. An
  // empty result makes CheckConfigFileLocked report that no config file is provided.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = getenv(name);
    if (value && !value->empty()) {
      return *value;
    }
  }
  return "";
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  // The SDK only reads the environment; the few writers set their variables before the
  // clients that read them are created.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string UserHomeDirectory() {
  std::string account_home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes are used instead. If
  // getpwuid_r fails or finds no entry, the environment decides.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    account_home = found->pw_dir;
  }
  return ChooseHomeDirectory(account_home, ProcessEnv);
}

// ---------------------------------------------------------------------------------------------
// RegionTables

RegionTables::RegionTables(Options options)
    : getenv_(options.getenv ? std::move(options.getenv) : EnvLookup(ProcessEnv)),
      home_directory_(options.home_directory ? std::move(options.home_directory)
                                             : std::function<std::string()>(UserHomeDirectory)),
      debug_log_(options.debug_log ? std::move(options.debug_log) : DebugLog(SdkDebugLine)),
      fetch_region_info_(std::move(options.fetch_region_info)) {
  // Any Options member left empty gets a process default in the initializer list, except
  // fetch_region_info_, whose absence makes CheckInstanceMetadata report it as unavailable.
  const BuiltInRegionData& data = BuiltInRegions();
  Fill(short_codes_, data.short_codes);
  Fill(region_realms_, data.region_realms);
  Fill(realm_domains_, data.realm_domains);
}

RegionTables& RegionTables::Default() {
  // Never deleted, so the shared tables stay usable for the whole process lifetime.
  static RegionTables* tables = new RegionTables();
  return *tables;
}

void RegionTables::Debug(std::string_view line) const { debug_log_(line); }

// Known text resolves in the maps: a short code maps to its identifier, and a known identifier
// comes back lower-cased. Unknown text is handed to the config file, the environment and instance
// metadata in turn. Each of these may rewrite result on a match; otherwise the original text is
// returned with its case unchanged.
Region RegionTables::StringToRegion(std::string_view text) {
  std::string lower = Lower(text);
  std::string result(text);
  {
    std::lock_guard lock(mu_);
    if (auto it = short_codes_.find(lower); it != short_codes_.end()) {
      return Region(it->second);
    }
    if (region_realms_.contains(lower)) {
      return Region(lower);
    }
    Debug(Cat("region named: ", text,
              ", is not recognized from hard-coded region list, will check Region "
              "metadata info"));
    // The file and environment checks run while holding mu_, so they must not lock it themselves.
    if (CheckConfigFileLocked(result)) {
      return Region(result);
    }
    if (CheckEnvLocked(result)) {
      return Region(result);
    }
  }
  // Runs after the lock is released, because CheckInstanceMetadata takes mu_ itself around its
  // fetch.
  CheckInstanceMetadata(result);
  return Region(result);
}

bool RegionTables::AddRecordLocked(const RegionMetadata& record) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {kRegionKey, &record.region_key},
      {kRealmKey, &record.realm_key},
      {kRegionIdentifier, &record.region_identifier},
      {kRealmDomainComponent, &record.realm_domain_component},
  };
  // All four members are checked so that each missing one is logged, not just the first.
  bool valid = true;
  for (const auto& [name, value] : members) {
    if (value->empty()) {
      Debug(Cat("Region metadata is missing the value of ", name));
      valid = false;
    }
  }
  if (!valid) {
    return false;
  }
  // An already known identifier counts as valid without changing anything, so the caller can still
  // match the text against it.
  if (region_realms_.contains(record.region_identifier)) {
    return true;
  }
  // Entries are only ever added: a record cannot redirect a short code, a region or a realm
  // that the tables already know.
  short_codes_.emplace(record.region_key, record.region_identifier);
  realm_domains_.emplace(record.realm_key, record.realm_domain_component);
  region_realms_.emplace(record.region_identifier, record.realm_key);
  return true;
}

bool RegionTables::CheckConfigFileLocked(std::string& text) {
  if (!check_file_) {
    Debug("metadata region config file had already been checked, no need to check again.");
    return false;
  }
  // Cleared before any reading, so a missing home, a missing file or bad JSON is not retried on
  // later lookups either.
  check_file_ = false;

  std::string home = home_directory_();
  if (home.empty()) {
    Debug("No Region Metadata Config File provided.");
    return false;
  }
  std::filesystem::path path =
      std::filesystem::path(home) / kConfigDirectory / std::string(kConfigFileName);
  std::error_code ec;
  // The error_code overload reports problems such as permission errors without throwing.
  bool present = std::filesystem::exists(path, ec);
  if (ec) {
    Debug(Cat("Can't read region metadata config file ", path.string(), ": ", ec.message()));
    return false;
  }
  if (!present) {
    Debug("No Region Metadata Config File provided.");
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    Debug(Cat("Can't read region metadata config file ", path.string()));
    return false;
  }
  absl::StatusOr<std::vector<RegionMetadata>> records;
  if (auto doc = ParseJson(in); doc.ok()) {
    records = DecodeRecordList(*doc);
  } else {
    records = doc.status();
  }
  if (!records.ok()) {
    Debug(Cat("Can't unmarshal config file, the error info is ", ErrorText(records.status())));
    return false;
  }
  bool matched = false;
  // Every valid record is added even after a match. If several records match, the last one decides
  // the rewritten text.
  for (const RegionMetadata& record : *records) {
    if (!AddRecordLocked(record)) {
      continue;
    }
    if (Matches(record, text)) {
      text = record.region_identifier;
      matched = true;
    }
  }
  return matched;
}

bool RegionTables::CheckEnvLocked(std::string& text) {
  if (!check_env_) {
    Debug("metadata region env variable had already been checked, no need to check again.");
    return false;
  }
  check_env_ = false;

  // Unlike the file, the variable holds a single JSON object, not an array.
  std::optional<std::string> value = getenv_(std::string(kRegionMetadataEnvVar));
  if (!value) {
    Debug("The Region Metadata Schema wasn't set in env variable - ZRI_REGION_METADATA.");
    return false;
  }
  absl::StatusOr<RegionMetadata> record;
  if (auto doc = ParseJson(*value); doc.ok()) {
    record = DecodeRecord(*doc);
  } else {
    record = doc.status();
  }
  if (!record.ok()) {
    Debug(Cat("Can't unmarshal env variable ZRI_REGION_METADATA, the error info is ",
              ErrorText(record.status())));
    return false;
  }
  // A valid record is added to the tables even when it does not match this text, so later lookups
  // can find it in the maps.
  if (!AddRecordLocked(*record) || !Matches(*record, text)) {
    return false;
  }
  text = record->region_identifier;
  return true;
}

void RegionTables::CheckInstanceMetadata(std::string& text) {
  RegionInfoFetcher fetch;
  {
    std::lock_guard lock(mu_);
    // This flag is cleared only after a body was received, so a failed fetch is tried again on the
    // next unresolved lookup.
    if (!check_metadata_) {
      Debug(
          "check from IMDS is disabled or IMDS had already been successfully visited, no need to "
          "check again.");
      return;
    }
    // Copied under the lock, so a concurrent SetRegionInfoFetcher cannot change the fetcher during
    // the call.
    fetch = fetch_region_info_;
  }
  // The call runs unlocked: it can take up to its time limit, and other lookups must not wait.
  absl::StatusOr<std::string> body =
      fetch ? fetch()
            : absl::UnavailableError(
                  "region info source not configured: no instance metadata client is plugged in");

  // Another lookup may have fetched while the lock was released; AddRecordLocked's contains check
  // and non-overwriting emplace make a second identical record harmless.
  std::lock_guard lock(mu_);
  if (!body.ok()) {
    Debug(Cat("Failed to get instance metadata. Error: ", ErrorText(body.status())));
    return;
  }
  // Cleared once any body arrives, even one that fails to decode, so the same bad answer is not
  // fetched again.
  check_metadata_ = false;
  absl::StatusOr<RegionMetadata> record;
  if (auto doc = ParseJson(*body); doc.ok()) {
    record = DecodeRecord(*doc);
  } else {
    record = doc.status();
  }
  if (!record.ok()) {
    Debug(Cat("Failed to unmarshal the response content: ", *body,
              " \nError: ", ErrorText(record.status())));
    return;
  }
  if (!AddRecordLocked(*record)) {
    Debug("Region information is not valid.");
    return;
  }
  if (Matches(*record, text)) {
    text = record->region_identifier;
  }
}

std::optional<std::string> RegionTables::RealmForRegion(std::string_view region) const {
  // Returns a copy, so the result stays valid after the lock is released.
  std::lock_guard lock(mu_);
  auto it = region_realms_.find(region);
  if (it == region_realms_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> RegionTables::DomainForRealm(std::string_view realm) const {
  std::lock_guard lock(mu_);
  auto it = realm_domains_.find(realm);
  if (it == realm_domains_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The caller must hold mu_; both maps are searched, and a region whose realm has no domain yields
// nullopt.
std::optional<std::string> RegionTables::LookUpDomainLocked(std::string_view region) const {
  auto realm = region_realms_.find(region);
  if (realm == region_realms_.end()) {
    return std::nullopt;
  }
  auto domain = realm_domains_.find(realm->second);
  if (domain == realm_domains_.end()) {
    return std::nullopt;
  }
  return domain->second;
}

std::string RegionTables::SecondLevelDomain(std::string_view region) const {
  std::lock_guard lock(mu_);
  if (auto domain = LookUpDomainLocked(region)) {
    return *domain;
  }
  // An unknown region, or a realm without a domain, falls back to the default realm's domain.
  Debug(Cat("cannot find realm for region : ", region, ", return default realm value."));
  return DomainOfDefaultRealm(realm_domains_);
}

void RegionTables::EnableInstanceMetadataLookup() {
  std::lock_guard lock(mu_);
  check_metadata_ = true;
}

void RegionTables::SetRegionInfoFetcher(RegionInfoFetcher fetcher) {
  std::lock_guard lock(mu_);
  fetch_region_info_ = std::move(fetcher);
}

// ---------------------------------------------------------------------------------------------
// Region and endpoints

std::string Region::Endpoint(std::string_view service, const RegionTables& tables) const {
  // For example, service "svc", id "r1" and domain "d" give "svc.r1.d".
  return Cat(service, ".", id_, ".", tables.SecondLevelDomain(id_));
}

std::string Region::EndpointForTemplate(std::string_view service,
                                        std::string_view endpoint_template,
                                        const RegionTables& tables) const {
  // An empty template means the plain "service.region.domain" form.
  if (endpoint_template.empty()) {
    return Endpoint(service, tables);
  }
  std::string endpoint(endpoint_template);
  ReplaceFirst(endpoint, "{serviceEndpointPrefix}", service);
  ReplaceFirst(endpoint, "{region}", id_);
  // The domain is looked up only after the first two placeholders are filled, so text substituted
  // for them that happens to contain "{secondLevelDomain}" would be replaced here.
  ReplaceFirst(endpoint, "{secondLevelDomain}", tables.SecondLevelDomain(id_));
  return endpoint;
}

std::string Region::secondLevelDomain(const RegionTables& tables) const {
  return tables.SecondLevelDomain(id_);
}

Region StringToRegion(std::string_view text) {
  return RegionTables::Default().StringToRegion(text);
}

std::optional<std::string_view> EndpointTemplateForService(std::string_view prefix) {
  // A linear scan over the six known templates; the prefix must match exactly, including case.
  for (const ServiceEndpointTemplate& t :
       {kInstanceAgentEndpoint, kObjectStorageEndpoint, kSecretsEndpoint, kArtifactsEndpoint,
        kGenericArtifactsContentEndpoint, kIaasEndpoint}) {
    if (t.prefix == prefix) {
      return t.endpoint_template;
    }
  }
  return std::nullopt;
}

std::optional<std::string> EndpointOverride(const EndpointOverrides& overrides,
                                            std::string_view service) {
  auto it = overrides.find(service);
  if (it == overrides.end()) {
    return std::nullopt;
  }
  std::string_view url = it->second;
  // Request paths are appended with their own "/".
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  if (url.empty()) {
    return std::nullopt;
  }
  return std::string(url);
}

std::string ApplyEndpointOverride(const EndpointOverrides& overrides, std::string_view service,
                                  std::string endpoint) {
  if (auto url = EndpointOverride(overrides, service)) {
    return *std::move(url);
  }
  return endpoint;
}

std::string ServiceEndpoint(const Region& region, std::string_view service,
                            const EndpointOverrides& overrides, const RegionTables& tables) {
  // An override always wins, even for a region the tables do not know.
  if (auto url = EndpointOverride(overrides, service)) {
    return *std::move(url);
  }
  if (auto tmpl = EndpointTemplateForService(service)) {
    return region.EndpointForTemplate(service, *tmpl, tables);
  }
  return region.Endpoint(service, tables);
}

}  // namespace tolvex::sdk
