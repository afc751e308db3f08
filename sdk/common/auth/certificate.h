// X.509 certificates as the instance principal reads them: the first PEM block of a body, the
// tenancy named in the subject, the SHA-1 fingerprint that the federation key id carries, and
// PEM texts without armour for the federation request.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace tolvex::sdk::auth {

// The subject attribute prefix that names the instance's tenancy.
inline constexpr std::string_view kTenancyAttributePrefix = "zvk-tenant:";

// A parsed certificate. Cheap to copy (shared, never changed); empty when default constructed.
class X509Certificate {
 public:
  X509Certificate() = default;

  // Parses the first PEM block of `pem`, whatever its type, as a DER certificate. Errors:
  // "failed to parse the new certificate, not valid pem data" when there is no PEM block,
  // "failed to parse the new certificate: %s" when the block is no certificate.
  static absl::StatusOr<X509Certificate> ParseFirstPemBlock(std::string_view pem);

  explicit operator bool() const { return cert_ != nullptr; }
  X509* get() const { return cert_.get(); }

  // The DER bytes.
  const std::string& Der() const { return der_; }
  // SHA-1 of the DER bytes, each byte as two lower-case hex digits, bytes joined by ":".
  std::string Fingerprint() const;
  // The values of the subject's attributes that are texts, in order (other kinds are passed
  // over).
  std::vector<std::string> SubjectTexts() const;

 private:
  std::shared_ptr<X509> cert_;
  std::string der_;
};

// The value of the first subject text that begins with "zvk-tenant:", without that prefix;
// empty text when there is none.
std::string TenancyIdFromCertificate(const X509Certificate& cert);

// The PEM text with the BEGIN and END lines of certificate and public-key blocks removed
// wherever they occur, and then every line feed: the base64 texts of all blocks run together.
std::string RemovePemArmour(std::string_view pem);

}  // namespace tolvex::sdk::auth
