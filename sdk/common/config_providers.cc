/*
 * Resolves SDK credentials, key material, region and authentication type from an INI-style
 * configuration file, from prefixed environment variables, or from a list of such providers tried
 * in order. FileConfigurationProvider re-reads and re-parses its file on each accessor call
 * through Read. Read expands "~" with the options' home directory. ParseConfigFile then finds the
 * requested profile section and fills a ConfigFileInfo whose present bits record which keys
 * appeared. EnvironmentConfigurationProvider looks up variables named "<prefix>_<suffix>".
 * ComposingProvider returns the first successful answer, and DefaultConfigProvider wires two file
 * providers and a TF_VAR environment provider under the "DEFAULT" profile.
 */
#include "sdk/common/config_providers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_split.h"
#include "base/errors.h"
#include "sdk/common/client.h"
#include "sdk/common/private_key.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

constexpr char kRegionEnvVar[] = "ZRI_REGION";
constexpr char kConfigFileEnvVar[] = "ZRI_CONFIG_FILE";

// Distinguishes an unset variable (nullopt) from one set to the empty string, which comes back as
// "". Callers that must reject empty values, such as AccountHomeDirectory, check for that
// themselves.
std::optional<std::string> LookupEnv(const std::string& name) {
  // The SDK only reads the environment; its few writers set their variables before the
  // providers that read them are used.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The account's home directory from the password database; empty when unknown.
std::string PasswdHome(const passwd* entry) {
  return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) : "";
}

// Lookup is a getpw*_r style call taking (entry, buffer, length, result). Any nonzero return gives
// "", and so does a zero return with no entry found, through PasswdHome's null check.
template <typename Lookup>
std::string LookupPasswdHome(Lookup lookup) {
  // sysconf returns -1 when the system sets no fixed limit; the buffer then falls back to 16384
  // bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0) return "";
  return PasswdHome(found);
}

// A configuration, key or token file, read whole: these are small text files.
absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec while the
  // file is open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal that interrupts read is not a failure; retrying keeps the bytes already appended
      // to out.
      if (errno == EINTR) continue;
      // The status is built before close so that errno still holds the read failure rather than
      // anything close might set.
      absl::Status err = base::ErrnoError("read", path);
      close(fd);
      return err;
    }
    // A zero-byte read is end of file, so the loop only ends here or on a real error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The token of a security or delegation token file, whole.
absl::StatusOr<std::string> TokenContent(const std::string& expanded_path) {
  // The content is returned as read, with no trimming, so a trailing newline in the file stays
  // part of the token.
  absl::StatusOr<std::string> content = ReadWholeFile(expanded_path);
  if (!content.ok()) {
    return base::WrapError(content.status(),
                           "can not read token content from configuration file due to");
  }
  return content;
}

// "[name]" at the start of a line, with anything after the last "]" (the name runs to the
// last "]", as a greedy match does).
std::optional<std::string_view> ProfileName(std::string_view line) {
  // Example: "[DEFAULT]\r" gives "DEFAULT", since the "\r" after the last "]" is dropped. "[a] b]"
  // gives "a] b". "[x" has no "]" and gives nullopt. A leading space means the line is not a
  // header.
  if (line.empty() || line.front() != '[') return std::nullopt;
  size_t close = line.rfind(']');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return line.substr(1, close - 1);
}

// A variable set to the empty string counts as found and yields "", not NotFound.
absl::StatusOr<std::string> RequiredVariable(const std::string& name, std::string_view what) {
  if (std::optional<std::string> value = LookupEnv(name)) return *value;
  return absl::NotFoundError(Cat("can not read ", what, " from environment variable ", name));
}

absl::Status MissingKeyError(std::string_view name) {
  return absl::NotFoundError(Cat(name, " configuration is missing from file"));
}

// Decides on the presence bit, not the value, so a line "user=" yields "" rather than a
// missing-key error.
absl::StatusOr<std::string> PresentOrError(const ConfigFileInfo& info, ConfigFileInfo::Key key,
                                           const std::string& value, std::string_view name) {
  if (info.Has(key)) return value;
  return MissingKeyError(name);
}

// A region must be non-empty and free of the white space of a `\s` match.
absl::StatusOr<std::string> CanStringBeRegion(std::string region) {
  // Example: "us-x" passes, while "us x", "" and a value ending in "\r" are rejected with
  // InvalidArgument.
  if (region.empty() || region.find_first_of(" \t\n\f\r") != std::string::npos) {
    return absl::InvalidArgumentError("region can not be empty or have spaces");
  }
  return region;
}

std::string HomeOf(const ConfigProviderOptions& options) {
  // The home_directory callback, when set, overrides the account lookup. It is called on every
  // use, so nothing is cached.
  return options.home_directory ? options.home_directory() : AccountHomeDirectory();
}

const SdkLogger& LogOf(const ConfigProviderOptions& options) {
  return options.logger ? *options.logger : *DefaultSdkLogger();
}

// "<home>/<dir>/config", or empty when the home directory is unknown: a relative path would
// take credentials from whatever directory the process happens to run in.
std::string FileInHome(const std::string& home, std::string_view dir) {
  if (home.empty()) return "";
  return CleanPath(Cat(home, "/", dir, "/config"));
}

bool PathExists(const std::string& path) {
  struct stat st;
  // Any stat failure, including a permission error, counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

// Tries its providers in vector order. Errors from individual providers are discarded and replaced
// by a generic NotFound naming the field.
class ComposingProvider final : public ConfigurationProvider {
 public:
  explicit ComposingProvider(std::vector<std::shared_ptr<ConfigurationProvider>> providers)
      : providers_(std::move(providers)) {}

  absl::StatusOr<std::string> TenancyZRID() override {
    return First(&ConfigurationProvider::TenancyZRID, "tenancy");
  }
  absl::StatusOr<std::string> UserZRID() override {
    return First(&ConfigurationProvider::UserZRID, "user");
  }
  absl::StatusOr<std::string> KeyFingerprint() override {
    return First(&ConfigurationProvider::KeyFingerprint, "keyFingerprint");
  }
  // KeyID and PrivateRSAKey are KeyProvider members, so First deduces Provider as KeyProvider and
  // calls them on the ConfigurationProvider pointers, which derive from it.
  absl::StatusOr<std::string> KeyID() override { return First(&KeyProvider::KeyID, "key id"); }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override {
    return First(&KeyProvider::PrivateRSAKey, "private key");
  }
  absl::StatusOr<std::string> Region() override {
    for (const auto& p : providers_) {
      if (absl::StatusOr<std::string> region = p->Region(); region.ok()) return region;
    }
    // Only reached when every provider failed. The ZRI_REGION value is returned here as read,
    // without CanStringBeRegion.
    if (std::optional<std::string> region = LookupEnv(kRegionEnvVar)) return *region;
    return absl::NotFoundError(
        "did not find a proper configuration for region, nor for ZRI_REGION env var");
  }
  // Only the first provider (the default configuration file) may choose the kind of principal.
  absl::StatusOr<AuthConfig> AuthType() override {
    // Relies on providers_ being non-empty. Later providers are never consulted, and an unknown
    // type from the first one is reported as not found.
    absl::StatusOr<AuthConfig> config = providers_.front()->AuthType();
    if (config.ok() && config->AuthType != kUnknownAuthenticationType) return config;
    return absl::NotFoundError("did not find a proper configuration for auth type");
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (const auto& p : providers_) parts.push_back(p->String());
    return Cat("composing configuration provider of [", Join(parts, ", "), "]");
  }

 private:
  template <typename T, typename Provider>
  absl::StatusOr<T> First(absl::StatusOr<T> (Provider::*op)(), std::string_view what) {
    for (const auto& p : providers_) {
      // A virtual call through the member pointer. The first ok result wins even if its value is
      // empty, as for a security-token UserZRID.
      if (absl::StatusOr<T> v = (p.get()->*op)(); v.ok()) return v;
    }
    return absl::NotFoundError(Cat("did not find a proper configuration for ", what));
  }

  // Both invariants are enforced by ComposingConfigurationProvider's checks, and
  // DefaultConfigProvider builds only non-null entries.
  const std::vector<std::shared_ptr<ConfigurationProvider>> providers_;  // non-empty, no nulls
};

}  // namespace

// Order: the password-database entry for the effective uid, then HOME, then USERPROFILE. Empty
// variables are skipped, and "" means no home is known.
std::string AccountHomeDirectory() {
  std::string home = LookupPasswdHome([](passwd* entry, char* buf, size_t len, passwd** found) {
    return getpwuid_r(geteuid(), entry, buf, len, found);
  });
  if (!home.empty()) return home;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = LookupEnv(name);
    if (value && !value->empty()) return *value;
  }
  return "";
}

std::string ExpandPath(std::string_view path, const std::string& home) {
  std::string cleaned = CleanPath(path);
  // Only a leading "~" is expanded; any other path is returned cleaned but otherwise unchanged.
  if (cleaned.empty() || cleaned.front() != '~') return cleaned;
  size_t slash = cleaned.find('/');
  // Example: "~svc/keys/k.pem" gives user "svc" and rest "/keys/k.pem". Plain "~" gives user ""
  // and rest "".
  std::string user = cleaned.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : cleaned.substr(slash);
  std::string dir =
      user.empty() ? home : LookupPasswdHome([&user](passwd* e, char* buf, size_t len, passwd** f) {
        return getpwnam_r(user.c_str(), e, buf, len, f);
      });
  // An unknown user, or an empty home, leaves the "~" path as it was rather than building a
  // relative path.
  if (dir.empty()) return cleaned;
  return CleanPath(Cat(dir, rest));
}

absl::StatusOr<ConfigFileInfo> ParseConfigFile(std::string_view content, std::string_view profile) {
  if (content.empty()) return absl::InvalidArgumentError("configuration file content is empty");
  // Lines are split on "\n" only, so a "\r" from CRLF files stays at the end of each line.
  const std::vector<absl::string_view> lines = absl::StrSplit(AV(content), '\n');
  size_t i = 0;
  while (i < lines.size() && ProfileName(SV(lines[i])) != profile) ++i;
  if (i == lines.size()) {
    return absl::NotFoundError(Cat("configuration file did not contain profile: ", profile));
  }
  struct Field {
    std::string_view key;
    ConfigFileInfo::Key bit;
    std::string ConfigFileInfo::*value;
  };
  // Keys are matched after lowercasing. "passphrase" and "pass_phrase" fill the same field and
  // bit. A later line for the same key overwrites an earlier one.
  static constexpr Field kFields[] = {
      {"user", ConfigFileInfo::kUser, &ConfigFileInfo::user},
      {"fingerprint", ConfigFileInfo::kFingerprint, &ConfigFileInfo::fingerprint},
      {"key_file", ConfigFileInfo::kKeyFile, &ConfigFileInfo::key_file},
      {"tenancy", ConfigFileInfo::kTenancy, &ConfigFileInfo::tenancy},
      {"region", ConfigFileInfo::kRegion, &ConfigFileInfo::region},
      {"passphrase", ConfigFileInfo::kPassphrase, &ConfigFileInfo::passphrase},
      {"pass_phrase", ConfigFileInfo::kPassphrase, &ConfigFileInfo::passphrase},
      {"security_token_file", ConfigFileInfo::kSecurityTokenFile,
       &ConfigFileInfo::security_token_file},
      {"delegation_token_file", ConfigFileInfo::kDelegationTokenFile,
       &ConfigFileInfo::delegation_token_file},
      {"authentication_type", ConfigFileInfo::kAuthenticationType,
       &ConfigFileInfo::authentication_type},
  };
  ConfigFileInfo info;
  // The section ends at the next line that parses as a header. The profile is found by the search
  // above, so lines before it are never read.
  for (++i; i < lines.size() && !ProfileName(SV(lines[i])); ++i) {
    std::string_view line = SV(lines[i]);
    size_t eq = line.find('=');
    // Lines without "=" are skipped, which covers blank lines and most comments.
    if (eq == std::string_view::npos) continue;
    // The value is the piece between the first and the second "=", so "key=a=b" reads "a".
    std::string_view after = line.substr(eq + 1);
    // Example: " Region = us-x " gives key "region" and value "us-x". Only the key is lowercased,
    // so values keep their case.
    std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    std::string_view value = TrimSpace(after.substr(0, after.find('=')));
    for (const Field& f : kFields) {
      if (f.key == key) {
        info.*f.value = std::string(value);
        // The present bits let callers tell an absent key from one given with an empty value.
        info.present |= f.bit;
      }
    }
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// FileConfigurationProvider

FileConfigurationProvider::FileConfigurationProvider(std::string config_path,
                                                     std::string private_key_password,
                                                     std::string profile,
                                                     ConfigProviderOptions options)
    : config_path_(std::move(config_path)),
      private_key_password_(std::move(private_key_password)),
      profile_(std::move(profile)),
      options_(std::move(options)) {}

std::string FileConfigurationProvider::Expand(std::string_view path) const {
  return ExpandPath(path, HomeOf(options_));
}

// The label only changes the wrapping message. A read failure keeps its status code, so a missing
// file still reports the code open gave it.
absl::StatusOr<ConfigFileInfo> FileConfigurationProvider::Read(std::string_view what) const {
  absl::StatusOr<ConfigFileInfo> info;
  if (config_path_.empty()) {
    info = absl::InvalidArgumentError("configuration path can not be empty");
  } else if (absl::StatusOr<std::string> data = ReadWholeFile(Expand(config_path_)); !data.ok()) {
    info =
        absl::Status(data.status().code(), Cat("error while parsing config file: ", config_path_,
                                               ". Due to: can not read config file: ", config_path_,
                                               " due to: ", Msg(data.status())));
  } else {
    info = ParseConfigFile(*data, profile_);
  }
  if (!info.ok()) {
    return base::WrapError(info.status(), Cat("can not read ", what, " configuration due to"));
  }
  return info;
}

absl::StatusOr<std::string> FileConfigurationProvider::TenancyZRID() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  return PresentOrError(*info, ConfigFileInfo::kTenancy, info->tenancy, "tenancy");
}

absl::StatusOr<std::string> FileConfigurationProvider::UserZRID() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  // A session signed with a security token has no user.
  if (!info->Has(ConfigFileInfo::kUser) && info->Has(ConfigFileInfo::kSecurityTokenFile)) {
    return std::string();
  }
  return PresentOrError(*info, ConfigFileInfo::kUser, info->user, "user");
}

absl::StatusOr<std::string> FileConfigurationProvider::KeyFingerprint() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  return PresentOrError(*info, ConfigFileInfo::kFingerprint, info->fingerprint, "fingerprint");
}

absl::StatusOr<std::string> FileConfigurationProvider::KeyID() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  // With a user present, the id is "tenancy/user/fingerprint" from the parsed fields. For example,
  // t, u and f give "t/u/f".
  if (info->Has(ConfigFileInfo::kUser)) {
    return Cat(info->tenancy, "/", info->user, "/", info->fingerprint);
  }
  if (!info->Has(ConfigFileInfo::kSecurityTokenFile)) {
    return base::WrapError(MissingKeyError("securityTokenFilePath"),
                           "can not read SecurityTokenFilePath from configuration file due to");
  }
  absl::StatusOr<std::string> token = TokenContent(Expand(info->security_token_file));
  if (!token.ok()) return token.status();
  // Without a user, the id is "ST$" followed by the whole security token file as read.
  return Cat("ST$", *token);
}

absl::StatusOr<RSAPrivateKey> FileConfigurationProvider::PrivateRSAKey() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  if (!info->Has(ConfigFileInfo::kKeyFile)) return MissingKeyError("key file path");
  absl::StatusOr<std::string> pem = ReadWholeFile(Expand(info->key_file));
  if (!pem.ok()) {
    return base::WrapError(pem.status(), "can not read PrivateKey  from configuration file due to");
  }
  std::string_view password = private_key_password_;
  // A password given to the constructor takes precedence; the file's passphrase is used only when
  // that password is empty.
  if (password.empty() && info->Has(ConfigFileInfo::kPassphrase)) password = info->passphrase;
  // Always given, even when empty: an encrypted key then fails to decrypt rather than asking
  // for a password.
  return PrivateKeyFromBytes(*pem, password);
}

absl::StatusOr<std::string> FileConfigurationProvider::Region() {
  absl::StatusOr<ConfigFileInfo> info = Read("region");
  if (!info.ok()) return info.status();
  // A region in the file wins over ZRI_REGION. Either source must pass CanStringBeRegion.
  if (info->Has(ConfigFileInfo::kRegion)) return CanStringBeRegion(info->region);
  std::optional<std::string> region = LookupEnv(kRegionEnvVar);
  if (!region) {
    return absl::NotFoundError(
        "region configuration is missing from file, nor for ZRI_REGION env var");
  }
  return CanStringBeRegion(*std::move(region));
}

absl::StatusOr<AuthConfig> FileConfigurationProvider::AuthType() {
  absl::StatusOr<ConfigFileInfo> info = Read("tenancy");
  if (!info.ok()) return info.status();
  AuthConfig config;
  config.IsFromConfigFile = true;
  // Anything other than an exact, case-sensitive kInstancePrincipal value, including an absent
  // key, means user principal.
  if (!info->Has(ConfigFileInfo::kAuthenticationType) ||
      info->authentication_type != kInstancePrincipal) {
    config.AuthType = std::string(kUserPrincipal);
    return config;
  }
  if (!info->Has(ConfigFileInfo::kDelegationTokenFile)) {
    config.AuthType = std::string(kInstancePrincipal);
    return config;
  }
  // The delegation token file must be readable and non-empty. Otherwise the type is unknown, which
  // ComposingProvider reports as not found.
  absl::StatusOr<std::string> token = TokenContent(Expand(info->delegation_token_file));
  if (token.ok() && !token->empty()) {
    config.AuthType = std::string(kInstancePrincipalDelegationToken);
    config.OboToken = *std::move(token);
  } else {
    config.AuthType = std::string(kUnknownAuthenticationType);
  }
  return config;
}

std::string FileConfigurationProvider::String() const {
  return Cat("Configuration provided by file: ", config_path_);
}

// ---------------------------------------------------------------------------------------------
// EnvironmentConfigurationProvider

EnvironmentConfigurationProvider::EnvironmentConfigurationProvider(std::string prefix,
                                                                   std::string private_key_password,
                                                                   ConfigProviderOptions options)
    : prefix_(std::move(prefix)),
      private_key_password_(std::move(private_key_password)),
      options_(std::move(options)) {}

std::string EnvironmentConfigurationProvider::VariableName(std::string_view suffix) const {
  // Example: prefix "TF_VAR" and suffix "region" give "TF_VAR_region". The suffix case is kept as
  // written.
  return Cat(prefix_, "_", suffix);
}

absl::StatusOr<std::string> EnvironmentConfigurationProvider::TenancyZRID() {
  return RequiredVariable(VariableName("tenancy_zrid"), "Tenancy");
}

absl::StatusOr<std::string> EnvironmentConfigurationProvider::UserZRID() {
  return RequiredVariable(VariableName("user_zrid"), "user id");
}

absl::StatusOr<std::string> EnvironmentConfigurationProvider::KeyFingerprint() {
  return RequiredVariable(VariableName("fingerprint"), "fingerprint");
}

absl::StatusOr<std::string> EnvironmentConfigurationProvider::Region() {
  absl::StatusOr<std::string> region = RequiredVariable(VariableName("region"), "region");
  if (!region.ok()) return region.status();
  return CanStringBeRegion(*std::move(region));
}

// Built from three separate lookups. The first missing variable's error is returned, and the id
// has the form "tenancy/user/fingerprint".
absl::StatusOr<std::string> EnvironmentConfigurationProvider::KeyID() {
  absl::StatusOr<std::string> tenancy = TenancyZRID();
  if (!tenancy.ok()) return tenancy.status();
  absl::StatusOr<std::string> user = UserZRID();
  if (!user.ok()) return user.status();
  absl::StatusOr<std::string> fingerprint = KeyFingerprint();
  if (!fingerprint.ok()) return fingerprint.status();
  return Cat(*tenancy, "/", *user, "/", *fingerprint);
}

absl::StatusOr<RSAPrivateKey> EnvironmentConfigurationProvider::PrivateRSAKey() {
  const std::string name = VariableName("private_key_path");
  std::optional<std::string> path = LookupEnv(name);
  if (!path) return absl::NotFoundError(Cat("can not read PrivateKey from env variable: ", name));
  // The path goes through ExpandPath, so "~" works here as it does for file providers.
  absl::StatusOr<std::string> pem = ReadWholeFile(ExpandPath(*path, HomeOf(options_)));
  if (!pem.ok()) {
    ZSDK_DEBUGLN(LogOf(options_),
                 "Can not read PrivateKey location from environment variable: " + name);
    return pem.status();
  }
  // Only the constructor password is used; no passphrase is read from the environment.
  return PrivateKeyFromBytes(*pem, std::string_view(private_key_password_));
}

absl::StatusOr<AuthConfig> EnvironmentConfigurationProvider::AuthType() {
  // Under ComposingProvider only the first provider's AuthType is consulted, so this error
  // surfaces only when this provider is first.
  return absl::UnimplementedError("unsupported, keep the interface");
}

std::string EnvironmentConfigurationProvider::String() const {
  return Cat("Configuration provided by environment variables prefixed with: ", prefix_);
}

// ---------------------------------------------------------------------------------------------
// Composition

absl::StatusOr<std::shared_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers) {
  // All entries are checked before construction, so ComposingProvider can rely on a non-empty list
  // with no null entries.
  if (providers.empty()) return absl::InvalidArgumentError("providers can not be an empty slice");
  for (size_t i = 0; i < providers.size(); ++i) {
    if (providers[i] == nullptr) {
      return absl::InvalidArgumentError(
          Cat("provider in position: ", i,
              " is nil. ComposingConfiurationProvider does not support nil values"));
    }
  }
  return std::make_shared<ComposingProvider>(std::move(providers));
}

// Order: "<home>/.zri/config" if it exists, then the ZRI_CONFIG_FILE path, then the home path
// again as a fallback. With no home known and no variable set, the result is "", which Read later
// rejects.
std::string DefaultConfigFilePath(const ConfigProviderOptions& options) {
  const SdkLogger& log = LogOf(options);
  std::string path = FileInHome(HomeOf(options), ".zri");
  if (!path.empty() && PathExists(path)) return path;
  ZSDK_DEBUG(log, "The {} does not exist, will check env var {} for file path.", path,
             kConfigFileEnvVar);
  std::optional<std::string> from_env = LookupEnv(kConfigFileEnvVar);
  if (!from_env) {
    ZSDK_DEBUG(log, "The env var {} does not exist...", kConfigFileEnvVar);
    return path;
  }
  struct stat st;
  // errno is read only when stat failed. A failure other than ENOENT, such as a permission error,
  // still returns the variable's path.
  if (stat(from_env->c_str(), &st) != 0 && errno == ENOENT) {
    ZSDK_DEBUG(log, "The specified cfg file path in the env var {} does not exist: {}",
               kConfigFileEnvVar, *from_env);
    return path;
  }
  return *from_env;
}

// Providers in order: the default config file, "<home>/.zembrakit/config" (empty when no home is
// known), then TF_VAR_* variables, all with no password and profile "DEFAULT". ComposingProvider
// is built directly because this fixed list is non-empty and has no null entries.
std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(const ConfigProviderOptions& options) {
  std::vector<std::shared_ptr<ConfigurationProvider>> providers = {
      std::make_shared<FileConfigurationProvider>(DefaultConfigFilePath(options), "", "DEFAULT",
                                                  options),
      std::make_shared<FileConfigurationProvider>(FileInHome(HomeOf(options), ".zembrakit"), "",
                                                  "DEFAULT", options),
      std::make_shared<EnvironmentConfigurationProvider>("TF_VAR", "", options),
  };
  std::shared_ptr<ConfigurationProvider> provider =
      std::make_shared<ComposingProvider>(std::move(providers));
  ZSDK_DEBUG(LogOf(options), "Configuration provided by: {}", provider->String());
  return provider;
}

}  // namespace tolvex::sdk
