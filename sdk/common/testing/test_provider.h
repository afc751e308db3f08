// A configuration provider for service client tests: a fixed instance-principal identity
// signing with one RSA key made once per process (key generation is slow).
#pragma once

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/configuration.h"
#include "sdk/common/crypto.h"

namespace tolvex::sdk::fakes {

inline const RSAPrivateKey& TestKey() {
  static const RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  return key;
}

class TestProvider final : public ConfigurationProvider {
 public:
  absl::StatusOr<std::string> KeyID() override { return std::string("ST$token"); }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override { return TestKey(); }
  absl::StatusOr<AuthConfig> AuthType() override {
    return AuthConfig{std::string(kInstancePrincipal), false, std::nullopt};
  }
  absl::StatusOr<std::string> KeyFingerprint() override { return std::string("aa:bb"); }
  absl::StatusOr<std::string> Region() override { return region; }
  absl::StatusOr<std::string> TenancyZRID() override {
    if (!tenancy_error.ok()) return tenancy_error;
    return std::string("zrid1.tenancy.zr1..t");
  }
  absl::StatusOr<std::string> UserZRID() override { return std::string(""); }

  std::string region = "phx";
  absl::Status tenancy_error;  // when set, what TenancyZRID (and so validation) fails with
};

}  // namespace tolvex::sdk::fakes
