/*
 * Tests PrivateKeyFromBytes by writing one shared RSA key and one EC key through OpenSSL's own PEM
 * writers and reading the text back. The writers cover the traditional form (PKCS#1 for RSA),
 * optionally with legacy DEK-Info encryption, and PKCS#8, optionally encrypted. The table test
 * maps each input and password to either the RSA key itself or an expected error substring. The
 * other tests check that a wrong password never yields a key and that a key read from encrypted
 * PEM signs exactly like the original.
 */
#include "sdk/common/private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

using ::testing::HasSubstr;

// BIO_get_mem_data hands back a pointer into the memory BIO and its length without copying, so the
// string has to be built before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// PKCS#1 ("RSA PRIVATE KEY") or, for other key types, their traditional form; with `cipher`
// the legacy RFC 1423 encryption under `password`.
std::string TraditionalPEM(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr,
                           const std::string& password = "") {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // OpenSSL takes the password as a non-const unsigned char pointer. It is passed only when a
  // cipher is given, so unencrypted output gets no password at all.
  auto* pw = reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()));
  EXPECT_EQ(
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, cipher ? pw : nullptr,
                                           static_cast<int>(password.size()), nullptr, nullptr),
      1);
  return BioText(bio.get());
}

// PKCS#8 ("PRIVATE KEY"), or encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY") with `cipher`.
std::string PKCS8PEM(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The fixed password "secret" is 6 bytes, matching the length argument below. The "encrypted
  // pkcs8" row passes it and still expects a parse failure, because that block has no DEK-Info
  // header and is therefore never decrypted.
  char pw[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? pw : nullptr,
                                          cipher ? 6 : 0, nullptr, nullptr),
            1);
  return BioText(bio.get());
}

// One RSA key and one EC key for the whole program: key generation is the slow part.
struct Keys {
  // A 2048-bit modulus gives the 256-byte signatures checked in ReadKeySigns.
  RSAPrivateKey rsa = *RSAPrivateKey::Generate(2048);
  std::shared_ptr<EVP_PKEY> ec{EVP_EC_gen("P-256"), EVP_PKEY_free};
};
const Keys& TestKeys() {
  // Allocated once and never deleted, so every test in the program shares the same generated keys.
  static const Keys* keys = new Keys();
  return *keys;
}

// Stands for "no password at all", which differs from the empty password "": PrivateKeyFromBytes
// treats a given "" as a real password.
std::optional<std::string_view> None() { return std::nullopt; }

TEST(PrivateKeyFromBytesTest, Table) {
  EVP_PKEY* rsa = TestKeys().rsa.get();
  EVP_PKEY* ec = TestKeys().ec.get();
  const std::string pkcs1 = TraditionalPEM(rsa);
  const std::string aes = TraditionalPEM(rsa, EVP_aes_128_cbc(), "hunter2");
  const std::string des3 = TraditionalPEM(rsa, EVP_des_ede3_cbc(), "hunter2");
  // Encrypted under the empty password, so the table can show that a given "" decrypts while an
  // absent password is refused.
  const std::string empty_pw = TraditionalPEM(rsa, EVP_aes_256_cbc(), "");
  // Only the first PEM block is read, so the certificate in front hides the valid key after it and
  // parsing its body fails.
  const std::string certificate_first =
      "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n" + pkcs1;
  std::string unknown_mode = aes;
  // Swaps the cipher name in the DEK-Info header for one OpenSSL does not know. The name
  // "AES-128-CBC" is 11 characters.
  unknown_mode.replace(unknown_mode.find("AES-128-CBC"), 11, "NOPE-1-CBC");

  struct Case {
    std::string name;
    std::string pem;
    std::optional<std::string_view> password;
    // A non-empty value only has to appear inside the message, since some errors append OpenSSL's
    // reason text.
    std::string want_error;  // empty: the RSA test key
  };
  const std::vector<Case> cases = {
      {"pkcs1", pkcs1, None(), ""},
      {"pkcs1 with an unused password", pkcs1, "x", ""},
      {"pkcs8", PKCS8PEM(rsa), None(), ""},
      {"text before the block", "key follows\n" + pkcs1, None(), ""},
      {"aes-128-cbc", aes, "hunter2", ""},
      {"des-ede3-cbc", des3, "hunter2", ""},
      {"encrypted with the empty password, given", empty_pw, "", ""},
      {"encrypted without a password", aes, None(),
       "private key password is required for encrypted private keys"},
      {"encrypted with the empty password, not given", empty_pw, None(),
       "private key password is required for encrypted private keys"},
      {"no PEM at all", "not a key", None(), "PEM data was not found in buffer"},
      {"empty", "", None(), "PEM data was not found in buffer"},
      {"the first block is not a key", certificate_first, None(), "failed to parse private key"},
      {"ec in pkcs8", PKCS8PEM(ec), None(), "unsupportesd private key type in PKCS8 wrapping"},
      {"ec in its own form", TraditionalPEM(ec), None(), "failed to parse private key"},
      {"encrypted pkcs8", PKCS8PEM(rsa, EVP_aes_128_cbc()), "secret",
       "failed to parse private key"},
      {"unknown encryption mode", unknown_mode, "hunter2", "malformed DEK-Info header"},
  };
  for (const Case& c : cases) {
    // Names the failing row in any assertion output from this iteration.
    SCOPED_TRACE(c.name);
    absl::StatusOr<RSAPrivateKey> key = PrivateKeyFromBytes(c.pem, c.password);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.ok()) << key.status();
      // EVP_PKEY_eq returns 1 only when the decoded key matches the generated RSA key.
      EXPECT_EQ(EVP_PKEY_eq(key->get(), rsa), 1);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_THAT(std::string(Msg(key.status())), HasSubstr(c.want_error));
    }
  }
}

TEST(PrivateKeyFromBytesTest, WrongPasswordFailsWithoutAKey) {
  const std::string pem = TraditionalPEM(TestKeys().rsa.get(), EVP_aes_128_cbc(), "hunter2");
  // The empty string counts as a given password, so it reaches decryption instead of failing with
  // "password is required".
  for (std::string_view wrong : {"", "hunter3"}) {
    absl::StatusOr<RSAPrivateKey> key = PrivateKeyFromBytes(pem, wrong);
    ASSERT_FALSE(key.ok()) << wrong;
    // Bad padding is the usual outcome; a wrong key whose padding happens to look right
    // yields bytes that are no key.
    std::string message(Msg(key.status()));
    // Either outcome is accepted, but never a successful read.
    EXPECT_TRUE(message.starts_with("can not decrypt private key: ") ||
                message == "failed to parse private key")
        << message;
  }
}

TEST(PrivateKeyFromBytesTest, ReadKeySigns) {
  absl::StatusOr<RSAPrivateKey> key =
      PrivateKeyFromBytes(TraditionalPEM(TestKeys().rsa.get(), EVP_aes_128_cbc(), "pw"), "pw");
  ASSERT_TRUE(key.ok()) << key.status();
  absl::StatusOr<std::string> signature = key->SignSHA256("payload");
  ASSERT_TRUE(signature.ok()) << signature.status();
  EXPECT_EQ(signature->size(), 256u);
  // Equal signatures show that the decrypted key is the same private key, not merely some RSA key.
  EXPECT_EQ(*signature, *TestKeys().rsa.SignSHA256("payload"));  // PKCS#1 v1.5 is deterministic
}

}  // namespace
}  // namespace tolvex::sdk
