// The few cryptographic primitives the request layer needs, over OpenSSL 3 (and so over the
// FIPS provider when the process runs with it): RSA private keys, RSASSA-PKCS1-v1_5 signing
// with SHA-256, SHA-256 and base64.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace tolvex::sdk {

// An RSA private key. Cheap to copy (the key is shared and never changed); empty when default
// constructed.
class RSAPrivateKey {
 public:
  RSAPrivateKey() = default;
  // Takes ownership of `key`, which must hold an RSA key.
  static RSAPrivateKey Adopt(EVP_PKEY* key);
  // A new two-prime key of `bits` bits.
  static absl::StatusOr<RSAPrivateKey> Generate(int bits);
  // The first private key of an unencrypted PEM text (PKCS#1 "RSA PRIVATE KEY" or PKCS#8
  // "PRIVATE KEY"). Encrypted keys and the SDK's key-file rules belong to the configuration
  // providers.
  static absl::StatusOr<RSAPrivateKey> FromPEM(std::string_view pem);

  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

  // RSASSA-PKCS1-v1_5 (RFC 8017) over the SHA-256 digest of `data`; raw signature bytes.
  absl::StatusOr<std::string> SignSHA256(std::string_view data) const;
  // The public half as a PEM block of type "PUBLIC KEY" (SubjectPublicKeyInfo DER).
  absl::StatusOr<std::string> PublicKeyPEM() const;
  // The private key as PKCS#8 PEM ("PRIVATE KEY").
  absl::StatusOr<std::string> PrivateKeyPEM() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The SHA-256 digest (32 raw bytes).
std::string Sha256(std::string_view data);
// Standard base64 alphabet of RFC 4648, padded.
std::string Base64Encode(std::string_view data);
// The bytes of a text in the standard base64 alphabet with its padding ("=" up to a whole
// group of four). Line breaks (CR, LF) are skipped; any other character outside the alphabet,
// a missing or misplaced padding, or non-zero bits after the last byte is an error
// ("illegal base64 data at input byte N", N counted in `text`).
absl::StatusOr<std::string> Base64Decode(std::string_view text);

// The text of OpenSSL's most recent error (and clears the queue); `fallback` when empty.
std::string OpenSSLErrorText(std::string_view fallback = "openssl error");

}  // namespace tolvex::sdk
