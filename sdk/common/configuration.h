// Who is calling, in which region and with which key: the interfaces that service clients
// and signers take. Implementations: the file, environment and composing providers (SDK
// configuration), and the instance principal.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/crypto.h"

namespace tolvex::sdk {

// Values of AuthConfig::AuthType.
inline constexpr std::string_view kUserPrincipal = "user_principal";
inline constexpr std::string_view kInstancePrincipal = "instance_principal";
inline constexpr std::string_view kInstancePrincipalDelegationToken =
    "instance_principle_delegation_token";
inline constexpr std::string_view kUnknownAuthenticationType = "unknown_auth_type";

struct AuthConfig {
  std::string AuthType;
  bool IsFromConfigFile = false;
  std::optional<std::string> OboToken;  // the delegation token
};

// A key id together with the private key it names.
struct SigningKey {
  std::string key_id;
  RSAPrivateKey private_key;
};

// Gives the key id and the private key a request is signed with. Implementations serialize
// their own state; they may be called from several calls at once.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual absl::StatusOr<std::string> KeyID() = 0;
  virtual absl::StatusOr<RSAPrivateKey> PrivateRSAKey() = 0;
  // The key id and the private key as one pair, for signing. A provider whose key can change
  // between two calls (a renewed token) overrides this to take both from one state. The
  // default asks PrivateRSAKey() and then KeyID(); the first error is returned.
  virtual absl::StatusOr<SigningKey> CurrentSigningKey() {
    absl::StatusOr<RSAPrivateKey> key = PrivateRSAKey();
    if (!key.ok()) return key.status();
    absl::StatusOr<std::string> key_id = KeyID();
    if (!key_id.ok()) return key_id.status();
    return SigningKey{*std::move(key_id), *std::move(key)};
  }
};

// A key provider plus the caller's identity and region.
class ConfigurationProvider : public KeyProvider {
 public:
  virtual absl::StatusOr<AuthConfig> AuthType() = 0;
  virtual absl::StatusOr<std::string> KeyFingerprint() = 0;
  virtual absl::StatusOr<std::string> Region() = 0;
  virtual absl::StatusOr<std::string> TenancyZRID() = 0;
  virtual absl::StatusOr<std::string> UserZRID() = 0;
  // The provider's text form for debug lines ("Configuration provided by file: %s").
  virtual std::string String() const { return "ConfigurationProvider"; }
};

// Calls TenancyZRID, UserZRID, KeyFingerprint, Region and KeyID in this order, then
// PrivateRSAKey; the first error makes the provider invalid with that error.
absl::Status IsConfigurationProviderValid(ConfigurationProvider& provider);

}  // namespace tolvex::sdk
