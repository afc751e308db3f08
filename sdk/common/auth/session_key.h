// The session key pair: a fresh RSA key made at every renewal attempt, whose public half goes
// to the federation service and whose private half signs the service requests.
#pragma once

#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "sdk/common/auth/auth_log.h"
#include "sdk/common/crypto.h"

namespace tolvex::sdk::auth {

inline constexpr int kSessionKeySize = 2048;

class SessionKeySupplier {
 public:
  virtual ~SessionKeySupplier() = default;
  // The current private key; empty before the first refresh.
  virtual RSAPrivateKey PrivateKey() const = 0;
  // The current public key as a "PUBLIC KEY" PEM block (PKIX DER); empty before the first
  // refresh.
  virtual std::string PublicKeyPemRaw() const = 0;
  // Makes a new pair. Errors: "failed to generate a new keypair: %s", "failed to marshal the
  // public part of the new keypair: %s"; the previous pair then stays.
  virtual absl::Status Refresh() = 0;
};

// Thread-safe.
class InMemorySessionKeySupplier final : public SessionKeySupplier {
 public:
  explicit InMemorySessionKeySupplier(int key_size = kSessionKeySize,
                                      std::shared_ptr<const AuthLog> log = nullptr);

  RSAPrivateKey PrivateKey() const override;
  std::string PublicKeyPemRaw() const override;
  absl::Status Refresh() override;

 private:
  const int key_size_;
  const std::shared_ptr<const AuthLog> log_;
  mutable std::mutex mu_;
  RSAPrivateKey private_key_ ABSL_GUARDED_BY(mu_);
  std::string public_key_pem_raw_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tolvex::sdk::auth
