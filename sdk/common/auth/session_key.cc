#include "sdk/common/auth/session_key.h"

#include "sdk/common/http.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {

InMemorySessionKeySupplier::InMemorySessionKeySupplier(int key_size,
                                                       std::shared_ptr<const AuthLog> log)
    : key_size_(key_size), log_(log ? std::move(log) : DiscardAuthLog()) {}

RSAPrivateKey InMemorySessionKeySupplier::PrivateKey() const {
  std::lock_guard lock(mu_);
  return private_key_;
}

std::string InMemorySessionKeySupplier::PublicKeyPemRaw() const {
  std::lock_guard lock(mu_);
  return public_key_pem_raw_;
}

absl::Status InMemorySessionKeySupplier::Refresh() {
  ZAUTH_DEBUG(*log_, "Refreshing session key");
  absl::StatusOr<RSAPrivateKey> key = RSAPrivateKey::Generate(key_size_);
  if (!key.ok()) {
    return WithMessage(key.status(), Cat("failed to generate a new keypair: ", Msg(key.status())));
  }
  absl::StatusOr<std::string> pem = key->PublicKeyPEM();
  if (!pem.ok()) {
    return WithMessage(pem.status(), Cat("failed to marshal the public part of the new keypair: ",
                                         Msg(pem.status())));
  }
  std::lock_guard lock(mu_);
  private_key_ = *std::move(key);
  public_key_pem_raw_ = *std::move(pem);
  return absl::OkStatus();
}

}  // namespace tolvex::sdk::auth
