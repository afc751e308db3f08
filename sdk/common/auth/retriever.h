// Certificate retrievers: fetch a certificate (and, for the leaf, its private key) from the
// instance metadata service and keep the last good copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "sdk/common/auth/auth_log.h"
#include "sdk/common/auth/certificate.h"
#include "sdk/common/crypto.h"
#include "sdk/common/http.h"

namespace tolvex::sdk::auth {

class X509CertificateRetriever {
 public:
  virtual ~X509CertificateRetriever() = default;
  // Copies of the values of the last successful refresh; nullopt before the first one (and,
  // for the key operations, for a retriever without a key).
  virtual std::optional<X509Certificate> Certificate() const = 0;
  virtual std::optional<std::string> CertificatePemRaw() const = 0;
  virtual std::optional<RSAPrivateKey> PrivateKey() const = 0;
  virtual std::optional<std::string> PrivateKeyPemRaw() const = 0;
  // Fetches anew. Only a refresh that succeeds as a whole replaces the values.
  virtual absl::Status Refresh() = 0;
};

// Reads the certificate from `cert_url` and, when `private_key_url` is not empty, its RSA key
// (unencrypted) from that URL. Thread-safe: one lock guards the values and is held through a
// refresh.
class UrlBasedX509CertificateRetriever final : public X509CertificateRetriever {
 public:
  UrlBasedX509CertificateRetriever(std::string cert_url, std::string private_key_url,
                                   std::shared_ptr<HTTPRequestDispatcher> dispatcher,
                                   std::shared_ptr<const AuthLog> log);

  std::optional<X509Certificate> Certificate() const override;
  std::optional<std::string> CertificatePemRaw() const override;
  std::optional<RSAPrivateKey> PrivateKey() const override;
  std::optional<std::string> PrivateKeyPemRaw() const override;
  // Errors: "failed to renew certificate: %s" around "failed to get certificate from %s: %s",
  // "failed to parse the new certificate, not valid pem data" or "failed to parse the new
  // certificate: %s"; "failed to renew private key: %s" around "failed to get private key from
  // %s: %s" or "failed to parse the new private key: %s".
  absl::Status Refresh() override;

  const std::string& cert_url() const { return cert_url_; }
  const std::string& private_key_url() const { return private_key_url_; }

 private:
  // Constant after construction.
  const std::string cert_url_;
  const std::string private_key_url_;
  const std::shared_ptr<HTTPRequestDispatcher> dispatcher_;
  const std::shared_ptr<const AuthLog> log_;

  mutable std::mutex mu_;
  std::optional<std::string> certificate_pem_raw_ ABSL_GUARDED_BY(mu_);
  std::optional<X509Certificate> certificate_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> private_key_pem_raw_ ABSL_GUARDED_BY(mu_);
  std::optional<RSAPrivateKey> private_key_ ABSL_GUARDED_BY(mu_);
};

// Reads the RSA private key of the first PEM block (PKCS#1 or PKCS#8). The metadata service
// serves the key unencrypted (its passphrase is always empty), so encrypted keys fail.
absl::StatusOr<RSAPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem);

}  // namespace tolvex::sdk::auth
