/*
 * Checks the generated server certificate and the client pool parser against OpenSSL's own reading
 * of them. The first test parses what GenerateServerCertificate returns back into X509 and key
 * objects and inspects key, curve, signature, names, extensions, validity and serial. The second
 * feeds certificate and key PEM into ParseClientCertPool in several mixes. The helpers turn DER,
 * name entries and ASN.1 times into plain values gtest can compare. Each test builds its own
 * certificates, so no state is shared.
 */
#include "agent/shared/plugin/tls.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::shared {
namespace {

// Pairs d2i_X509 with X509_free in a unique_ptr, so a parse failure appears as a null pointer the
// caller can assert on. d2i_X509 advances the pointer it is given, which is why a local copy of
// the data pointer is passed by address.
std::unique_ptr<X509, void (*)(X509*)> ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

// Gives the text of the entry with `nid`, or an empty string when X509_NAME_get_text_by_NID
// returns a negative count because there is no such entry.
std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// timegm reads the struct tm fields as UTC, which gives Unix seconds that compare directly with
// the time_t used to build the certificate. A failed conversion is recorded as a test failure, and
// the zeroed tm still yields a number, so the caller's comparison fails as well.
int64_t Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(ServerCertificateTest, IsASelfSignedP521CaForLocalhost) {
  // A whole second, so that the certificate's times (whole seconds) compare exactly.
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  auto cert = GenerateServerCertificate("Zembra Test Org", now);
  ASSERT_TRUE(cert.ok()) << cert.status();
  auto x509 = ParseDer(cert->certDer);
  ASSERT_NE(x509, nullptr);

  // The PEM form is the same certificate, and the key is its key.
  BIO* bio = BIO_new_mem_buf(cert->certPem.data(), static_cast<int>(cert->certPem.size()));
  X509* fromPem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(fromPem, nullptr);
  // X509_cmp returns 0 only for the same certificate, so the PEM and DER fields must encode one
  // certificate.
  EXPECT_EQ(X509_cmp(fromPem, x509.get()), 0);
  X509_free(fromPem);
  bio = BIO_new_mem_buf(cert->keyPem.data(), static_cast<int>(cert->keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  // X509_check_private_key returns 1 only when the PEM key matches the certificate's public key.
  EXPECT_EQ(X509_check_private_key(x509.get(), key), 1);
  EVP_PKEY_free(key);

  EVP_PKEY* pub = X509_get0_pubkey(x509.get());
  ASSERT_NE(pub, nullptr);
  char curve[64] = {};
  size_t len = 0;
  // The EC group is read as a provider parameter. secp521r1 is OpenSSL's name for the P-521 curve.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "secp521r1");
  EXPECT_EQ(X509_get_signature_nid(x509.get()), NID_ecdsa_with_SHA512);
  // A signature that verifies under the certificate's own public key shows it is self-signed. The
  // equal subject and issuer names checked below show the same thing.
  EXPECT_EQ(X509_verify(x509.get(), pub), 1) << "self-signed";

  X509_NAME* subject = X509_get_subject_name(x509.get());
  EXPECT_EQ(NameEntry(subject, NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Zembra Test Org");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x509.get())), 0);
  // The second host check shows that no name other than localhost matches.
  EXPECT_EQ(X509_check_host(x509.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x509.get(), "example.com", 0, 0, nullptr), 0);

  EXPECT_EQ(X509_check_ca(x509.get()), 1);
  // Exact equality, so any usage bit beyond these four fails the test.
  uint32_t usage = X509_get_key_usage(x509.get());
  EXPECT_EQ(usage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                         KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x509.get()),
            static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));

  // Because `now` is a whole second, notBefore is exactly 30 seconds before it, and the span is
  // 262,980 hours, which is 946,728,000 seconds.
  int64_t notBefore = Seconds(X509_get0_notBefore(x509.get()));
  int64_t notAfter = Seconds(X509_get0_notAfter(x509.get()));
  EXPECT_EQ(notBefore, 1700000000 - 30);
  EXPECT_EQ(notAfter - notBefore, int64_t{262980} * 3600);

  // Non-negative and at most 128 bits: the header's "below 2^128".
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Each certificate has a fresh key and serial.
  auto other = GenerateServerCertificate("Zembra Test Org", now);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->certDer, cert->certDer);
  EXPECT_NE(other->keyPem, cert->keyPem);
}

TEST(ClientCertPoolTest, KeepsCertificatesAndRefusesDataWithoutOne) {
  auto now = std::chrono::system_clock::now();
  auto a = GenerateServerCertificate("a", now);
  auto b = GenerateServerCertificate("b", now);
  ASSERT_TRUE(a.ok() && b.ok());

  // Two certificates come back unchanged, concatenated in input order.
  auto both = ParseClientCertPool(a->certPem + b->certPem);
  ASSERT_TRUE(both.ok()) << both.status();
  EXPECT_EQ(*both, a->certPem + b->certPem);

  // A key block and text around the blocks are skipped.
  auto mixed = ParseClientCertPool("junk\n" + a->keyPem + b->certPem + "trailer");
  ASSERT_TRUE(mixed.ok()) << mixed.status();
  EXPECT_EQ(*mixed, b->certPem);

  // None of these leaves a certificate that parses: empty input, plain text, a key alone, and a
  // certificate block whose body is not a certificate. Each must give an error.
  for (std::string bad :
       {std::string(), std::string("not pem"), a->keyPem,
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    EXPECT_FALSE(ParseClientCertPool(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tolvex::shared
