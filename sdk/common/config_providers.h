// Configuration providers for development runs and hosts with configured user credentials: an
// INI-style configuration file, environment variables with a prefix ("TF_VAR"), a provider that
// asks several in turn, and the default combination of the three. Providers hold only their
// settings and read their files again at every call, so they may be shared by several calls at
// once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "sdk/common/configuration.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::sdk {

// What the providers take from the machine besides files and variables.
struct ConfigProviderOptions {
  // The home directory of "~/" paths and of the default files; null: AccountHomeDirectory().
  std::function<std::string()> home_directory;
  // Debug lines; null: DefaultSdkLogger().
  std::shared_ptr<const SdkLogger> logger;
};

// The home directory of the account running the process (its password-database entry), else
// the variable HOME, else USERPROFILE; empty when none is known.
std::string AccountHomeDirectory();

// The path cleaned (repeated slashes, "." and ".." resolved). A leading "~/" (or a lone "~")
// becomes `home`; "~name" or "~name/..." becomes the home directory of the account "name", as a
// shell does. The path stays as cleaned when the home directory is unknown (empty `home`, no
// such account).
std::string ExpandPath(std::string_view path, const std::string& home);

// The values of one profile of a configuration file, with the keys that were present.
struct ConfigFileInfo {
  enum Key : unsigned {
    kUser = 1u << 0,
    kFingerprint = 1u << 1,
    kKeyFile = 1u << 2,
    kTenancy = 1u << 3,
    kRegion = 1u << 4,
    kPassphrase = 1u << 5,
    kSecurityTokenFile = 1u << 6,
    kDelegationTokenFile = 1u << 7,
    kAuthenticationType = 1u << 8,
  };
  std::string user;
  std::string fingerprint;
  std::string key_file;
  std::string tenancy;
  std::string region;
  std::string passphrase;
  std::string security_token_file;
  std::string delegation_token_file;
  std::string authentication_type;
  unsigned present = 0;  // Key bits

  bool Has(Key key) const { return (present & key) != 0; }
};

// The profile `profile` of a configuration file's content: from the line after its "[profile]"
// line to the next line that starts with a bracketed name. Lines with "=" are split at each "=";
// the first piece (lower-cased, trimmed) is the key, the second (trimmed) the value; unknown keys
// are ignored and a later line wins.
absl::StatusOr<ConfigFileInfo> ParseConfigFile(std::string_view content, std::string_view profile);

// Reads `config_path` (path expanded) and its profile at every call.
class FileConfigurationProvider final : public ConfigurationProvider {
 public:
  // `private_key_password`: when empty, the profile's passphrase (if any) opens the key.
  FileConfigurationProvider(std::string config_path, std::string private_key_password,
                            std::string profile = "DEFAULT", ConfigProviderOptions options = {});

  absl::StatusOr<std::string> TenancyZRID() override;
  // Empty without error when the profile has no user but a security token file.
  absl::StatusOr<std::string> UserZRID() override;
  absl::StatusOr<std::string> KeyFingerprint() override;
  // tenancy/user/fingerprint with a user; "ST$" + the security token file's content without.
  absl::StatusOr<std::string> KeyID() override;
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override;
  // The profile's region, else ZRI_REGION; never empty or with white space.
  absl::StatusOr<std::string> Region() override;
  // user_principal unless "authentication_type" is "instance_principal"; with a delegation
  // token file, its token.
  absl::StatusOr<AuthConfig> AuthType() override;
  std::string String() const override;  // "Configuration provided by file: %s"

  const std::string& ConfigPath() const { return config_path_; }
  const std::string& Profile() const { return profile_; }

 private:
  // The parsed profile, or the read error wrapped with "can not read <what> configuration due to".
  absl::StatusOr<ConfigFileInfo> Read(std::string_view what) const;
  std::string Expand(std::string_view path) const;

  const std::string config_path_;
  const std::string private_key_password_;
  const std::string profile_;
  const ConfigProviderOptions options_;
};

// Reads prefix + "_" + tenancy_zrid, user_zrid, fingerprint, region and private_key_path.
class EnvironmentConfigurationProvider final : public ConfigurationProvider {
 public:
  EnvironmentConfigurationProvider(std::string prefix, std::string private_key_password,
                                   ConfigProviderOptions options = {});

  absl::StatusOr<std::string> TenancyZRID() override;
  absl::StatusOr<std::string> UserZRID() override;
  absl::StatusOr<std::string> KeyFingerprint() override;
  absl::StatusOr<std::string> KeyID() override;  // tenancy/user/fingerprint
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override;
  absl::StatusOr<std::string> Region() override;
  // Always fails with "unsupported, keep the interface".
  absl::StatusOr<AuthConfig> AuthType() override;
  // "Configuration provided by environment variables prefixed with: %s"
  std::string String() const override;

 private:
  std::string VariableName(std::string_view suffix) const;

  const std::string prefix_;
  const std::string private_key_password_;
  const ConfigProviderOptions options_;
};

// Asks `providers` in order and returns the first success of each operation; Region falls back
// to ZRI_REGION, and AuthType asks only the first provider. Fails on an empty list or a null
// entry.
absl::StatusOr<std::shared_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers);

// "config" in ".zri" of the home directory when it exists; otherwise the file named by
// ZRI_CONFIG_FILE when that one is not missing; otherwise the first path again. Empty when the
// home directory is unknown and ZRI_CONFIG_FILE names no file.
std::string DefaultConfigFilePath(const ConfigProviderOptions& options = {});

// The default file (profile DEFAULT), then "~/.zembrakit/config" (profile DEFAULT), then the
// "TF_VAR" variables.
std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(
    const ConfigProviderOptions& options = {});

}  // namespace tolvex::sdk
