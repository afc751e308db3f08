#include "sdk/common/auth/retriever.h"

#include "sdk/common/auth/metadata.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {

UrlBasedX509CertificateRetriever::UrlBasedX509CertificateRetriever(
    std::string cert_url, std::string private_key_url,
    std::shared_ptr<HTTPRequestDispatcher> dispatcher, std::shared_ptr<const AuthLog> log)
    : cert_url_(std::move(cert_url)),
      private_key_url_(std::move(private_key_url)),
      dispatcher_(std::move(dispatcher)),
      log_(log ? std::move(log) : DiscardAuthLog()) {}

std::optional<X509Certificate> UrlBasedX509CertificateRetriever::Certificate() const {
  std::lock_guard lock(mu_);
  return certificate_;
}

std::optional<std::string> UrlBasedX509CertificateRetriever::CertificatePemRaw() const {
  std::lock_guard lock(mu_);
  return certificate_pem_raw_;
}

std::optional<RSAPrivateKey> UrlBasedX509CertificateRetriever::PrivateKey() const {
  std::lock_guard lock(mu_);
  return private_key_;
}

std::optional<std::string> UrlBasedX509CertificateRetriever::PrivateKeyPemRaw() const {
  std::lock_guard lock(mu_);
  return private_key_pem_raw_;
}

absl::Status UrlBasedX509CertificateRetriever::Refresh() {
  ZAUTH_DEBUG(*log_, "Refreshing certificate");
  std::lock_guard lock(mu_);

  auto renew_certificate = [&](const absl::Status& cause) {
    return WithMessage(cause, Cat("failed to renew certificate: ", Msg(cause)));
  };
  MetadataGetResult cert = MetadataHttpGet(*dispatcher_, cert_url_, *log_);
  if (!cert.body.ok()) {
    absl::Status get = WithMessage(
        cert.body.status(),
        Cat("failed to get certificate from ", cert_url_, ": ", Msg(cert.body.status())));
    return renew_certificate(get);
  }
  absl::StatusOr<X509Certificate> parsed = X509Certificate::ParseFirstPemBlock(*cert.body);
  if (!parsed.ok()) return renew_certificate(parsed.status());

  std::optional<std::string> key_pem;
  std::optional<RSAPrivateKey> key;
  if (!private_key_url_.empty()) {
    auto renew_key = [&](const absl::Status& cause) {
      return WithMessage(cause, Cat("failed to renew private key: ", Msg(cause)));
    };
    MetadataGetResult got = MetadataHttpGet(*dispatcher_, private_key_url_, *log_);
    if (!got.body.ok()) {
      absl::Status get = WithMessage(
          got.body.status(),
          Cat("failed to get private key from ", private_key_url_, ": ", Msg(got.body.status())));
      return renew_key(get);
    }
    absl::StatusOr<RSAPrivateKey> k = ParseRsaPrivateKeyPem(*got.body);
    if (!k.ok()) {
      return renew_key(absl::InvalidArgumentError(
          Cat("failed to parse the new private key: ", Msg(k.status()))));
    }
    key_pem = *std::move(got.body);
    key = *std::move(k);
  }

  certificate_pem_raw_ = *std::move(cert.body);
  certificate_ = *std::move(parsed);
  private_key_pem_raw_ = std::move(key_pem);
  private_key_ = std::move(key);
  return absl::OkStatus();
}

absl::StatusOr<RSAPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem) {
  if (pem.find("-----BEGIN") == std::string_view::npos) {
    return absl::InvalidArgumentError("PEM data was not found in buffer");
  }
  return RSAPrivateKey::FromPEM(pem);
}

}  // namespace tolvex::sdk::auth
