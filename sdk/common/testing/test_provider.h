// A configuration provider for service client tests: a fixed instance-principal identity
// signing with one RSA key made once per process (key generation is slow).
#pragma once

#include <openssl/evp.h>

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

// Whether `b64` is a signature of `text` by `key` (RSASSA-PKCS1-v1_5, SHA-256).
inline bool VerifiesSignature(const RSAPrivateKey& key, const std::string& text,
                              const std::string& b64) {
  std::string sig(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return false;
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  sig.resize(static_cast<size_t>(n) - pad);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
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
