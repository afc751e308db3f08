#include "sdk/common/auth/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/crypto.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

using fakes::SubjectUnit;
using fakes::TestPki;
using ::testing::StartsWith;

// The PEM body lines, joined: what the federation service expects.
std::string Body(const std::string& pem) {
  std::string out;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string_view line(pem.data() + start, end - start);
    if (!line.starts_with("-----")) out.append(line);
    start = end + 1;
  }
  return out;
}

TEST(CertificateTest, ParsesTheFirstBlockAndReadsTheTenancy) {
  fakes::TestLeaf leaf = TestPki::Shared().IssueLeaf("zrid1.tenancy.zr1..abc");
  // Text before the block and a second block after it are ignored.
  absl::StatusOr<X509Certificate> cert =
      X509Certificate::ParseFirstPemBlock("junk\n" + leaf.cert_pem + TestPki::Shared().root_pem());
  ASSERT_TRUE(cert.ok()) << cert.status();
  EXPECT_EQ(TenancyIdFromCertificate(*cert), "zrid1.tenancy.zr1..abc");
  EXPECT_EQ(cert->Fingerprint(), leaf.fingerprint);
  EXPECT_EQ(Base64Encode(cert->Der()), Body(leaf.cert_pem));
}

TEST(CertificateTest, TenancyRules) {
  struct Case {
    const char* name;
    std::vector<SubjectUnit> units;
    std::string tenancy;
  };
  const std::vector<Case> cases = {
      {"no tenancy attribute", {{"zvk-instance:i1"}}, ""},
      {"first of two wins", {{"zvk-tenant:first"}, {"zvk-tenant:second"}}, "first"},
      {"non-text value passed over", {{"zvk-tenant:octets", true}, {"zvk-tenant:text"}}, "text"},
      {"prefix must begin the value", {{"x zvk-tenant:no"}, {"zvk-tenant:"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TestLeaf leaf = TestPki::Shared().IssueLeafWithUnits(c.units);
    absl::StatusOr<X509Certificate> cert = X509Certificate::ParseFirstPemBlock(leaf.cert_pem);
    ASSERT_TRUE(cert.ok()) << cert.status();
    EXPECT_EQ(TenancyIdFromCertificate(*cert), c.tenancy);
  }
}

TEST(CertificateTest, ParseErrors) {
  absl::StatusOr<X509Certificate> none = X509Certificate::ParseFirstPemBlock("not pem at all");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Msg(none.status()), "failed to parse the new certificate, not valid pem data");

  absl::StatusOr<X509Certificate> garbage = X509Certificate::ParseFirstPemBlock(
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbage.ok());
  EXPECT_THAT(Msg(garbage.status()), StartsWith("failed to parse the new certificate: "));

  // A key block first: the first block is taken, whatever its type, and is no certificate.
  fakes::TestLeaf leaf = TestPki::Shared().IssueLeaf("t");
  absl::StatusOr<X509Certificate> key_first =
      X509Certificate::ParseFirstPemBlock(leaf.key_pem + leaf.cert_pem);
  ASSERT_FALSE(key_first.ok());
  EXPECT_THAT(Msg(key_first.status()), StartsWith("failed to parse the new certificate: "));
}

TEST(RemovePemArmourTest, CertificatesAndPublicKeysRunTogether) {
  const std::string& root = TestPki::Shared().root_pem();
  const std::string& intermediate = TestPki::Shared().intermediate_pem();
  EXPECT_EQ(RemovePemArmour(root), Body(root));
  EXPECT_EQ(RemovePemArmour(root + intermediate), Body(root) + Body(intermediate));

  absl::StatusOr<std::string> public_pem = TestPki::Shared().IssueLeaf("t").key.PublicKeyPEM();
  ASSERT_TRUE(public_pem.ok());
  std::string bare = RemovePemArmour(*public_pem);
  EXPECT_EQ(bare, Body(*public_pem));
  EXPECT_EQ(bare.find('-'), std::string::npos);

  // Other armour and carriage returns are left as they are.
  EXPECT_EQ(RemovePemArmour("-----BEGIN RSA PRIVATE KEY-----\nAB\r\nCD\n"),
            "-----BEGIN RSA PRIVATE KEY-----AB\rCD");
}

}  // namespace
}  // namespace tolvex::sdk::auth
