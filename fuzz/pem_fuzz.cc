// PEM texts as the instance principal and the SDK configuration read them: a certificate (the
// first PEM block, whatever its type, as DER), an RSA private key (PKCS#1 or PKCS#8, and the
// legacy encrypted form of key files), and the armour removal of the federation request.
//
// Beyond "no crash": a certificate that parses gives its DER back when written as PEM again,
// with a SHA-1 fingerprint of 20 hex pairs; a key that parses writes out as PKCS#8 PEM that
// parses to the same public key; removing the armour leaves no line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/escaping.h"
#include "fuzz/fuzz_util.h"
#include "sdk/common/auth/certificate.h"
#include "sdk/common/auth/retriever.h"
#include "sdk/common/crypto.h"
#include "sdk/common/private_key.h"

namespace tolvex::fuzz {
namespace {

namespace auth = sdk::auth;

void Certificate(std::string_view text) {
  absl::StatusOr<auth::X509Certificate> cert = auth::X509Certificate::ParseFirstPemBlock(text);
  if (!cert.ok()) return;
  FUZZ_CHECK(static_cast<bool>(*cert), "a parsed certificate is empty");
  FUZZ_CHECK(cert->Fingerprint().size() == 20 * 3 - 1, "fingerprint " + cert->Fingerprint());
  (void)cert->SubjectTexts();
  (void)auth::TenancyIdFromCertificate(*cert);
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + absl::Base64Escape(cert->Der()) +
                          "\n-----END CERTIFICATE-----\n";
  absl::StatusOr<auth::X509Certificate> again = auth::X509Certificate::ParseFirstPemBlock(pem);
  FUZZ_CHECK(again.ok(), again.status().ToString());
  FUZZ_CHECK(again->Der() == cert->Der(), "the certificate written as PEM reads back otherwise");
}

// The key's PKCS#8 form parses to a key with the same public half.
void CheckKey(const sdk::RSAPrivateKey& key) {
  FUZZ_CHECK(static_cast<bool>(key), "a parsed key is empty");
  absl::StatusOr<std::string> pkcs8 = key.PrivateKeyPEM();
  absl::StatusOr<std::string> pub = key.PublicKeyPEM();
  FUZZ_CHECK(pkcs8.ok() && pub.ok(), "a parsed key does not write out");
  absl::StatusOr<sdk::RSAPrivateKey> again = auth::ParseRsaPrivateKeyPem(*pkcs8);
  FUZZ_CHECK(again.ok(), again.status().ToString());
  absl::StatusOr<std::string> pub_again = again->PublicKeyPEM();
  FUZZ_CHECK(pub_again.ok() && *pub_again == *pub, "the key written out reads back otherwise");
}

void PrivateKey(std::string_view text) {
  if (absl::StatusOr<sdk::RSAPrivateKey> key = auth::ParseRsaPrivateKeyPem(text); key.ok()) {
    CheckKey(*key);
  }
  for (const std::optional<std::string_view>& password :
       {std::optional<std::string_view>(), std::optional<std::string_view>("fuzz")}) {
    if (absl::StatusOr<sdk::RSAPrivateKey> key = sdk::PrivateKeyFromBytes(text, password);
        key.ok()) {
      CheckKey(*key);
    }
  }
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  tolvex::fuzz::Certificate(text);
  tolvex::fuzz::PrivateKey(text);
  const std::string bare = tolvex::sdk::auth::RemovePemArmour(text);
  FUZZ_CHECK(bare.find('\n') == std::string::npos, "a line feed is left");
  return 0;
}
