#include "sdk/common/auth/retriever.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/fake_transport.h"

namespace tolvex::sdk::auth {
namespace {

using fakes::TestPki;
using ::testing::StartsWith;

constexpr char kCertUrl[] = "http://169.254.0.9/zvk/v2/identity/cert.pem";
constexpr char kKeyUrl[] = "http://169.254.0.9/zvk/v2/identity/key.pem";

class RetrieverTest : public ::testing::Test {
 protected:
  // Answers the certificate and key URLs from the two replies.
  void Serve(absl::StatusOr<HttpResponse> cert, absl::StatusOr<HttpResponse> key) {
    transport_->SetHandler([cert, key](HttpRequest& request) -> absl::StatusOr<HttpResponse> {
      return request.url.String() == kCertUrl ? cert : key;
    });
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  fakes::TestLeaf leaf_ = TestPki::Shared().IssueLeaf("zrid1.tenancy.zr1..r");
};

TEST_F(RetrieverTest, RefreshFetchesCertificateAndKeyWithTheBearerHeader) {
  Serve(FakeTransport::Response(200, leaf_.cert_pem), FakeTransport::Response(200, leaf_.key_pem));
  UrlBasedX509CertificateRetriever retriever(kCertUrl, kKeyUrl, transport_, nullptr);
  EXPECT_FALSE(retriever.Certificate().has_value());
  EXPECT_FALSE(retriever.PrivateKey().has_value());

  ASSERT_TRUE(retriever.Refresh().ok());
  ASSERT_TRUE(retriever.Certificate().has_value());
  EXPECT_EQ(retriever.Certificate()->Fingerprint(), leaf_.fingerprint);
  EXPECT_EQ(retriever.CertificatePemRaw(), leaf_.cert_pem);
  EXPECT_EQ(retriever.PrivateKeyPemRaw(), leaf_.key_pem);
  ASSERT_TRUE(retriever.PrivateKey().has_value());
  EXPECT_EQ(*retriever.PrivateKey()->PublicKeyPEM(), *leaf_.key.PublicKeyPEM());

  std::vector<RecordedRequest> requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, kCertUrl);
  EXPECT_EQ(requests[1].url, kKeyUrl);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer Zembra");
  }
  EXPECT_TRUE(transport_->AllBodiesClosed());
}

TEST_F(RetrieverTest, PkcsEightKeysAreRead) {
  Serve(FakeTransport::Response(200, leaf_.cert_pem),
        FakeTransport::Response(200, *leaf_.key.PrivateKeyPEM()));
  UrlBasedX509CertificateRetriever retriever(kCertUrl, kKeyUrl, transport_, nullptr);
  ASSERT_TRUE(retriever.Refresh().ok());
  EXPECT_TRUE(retriever.PrivateKey().has_value());
}

TEST_F(RetrieverTest, IntermediateHasNoKey) {
  transport_->SetHandler([](HttpRequest&) {
    return FakeTransport::Response(200, TestPki::Shared().intermediate_pem());
  });
  UrlBasedX509CertificateRetriever retriever(kCertUrl, "", transport_, nullptr);
  ASSERT_TRUE(retriever.Refresh().ok());
  EXPECT_TRUE(retriever.Certificate().has_value());
  EXPECT_FALSE(retriever.PrivateKey().has_value());
  EXPECT_FALSE(retriever.PrivateKeyPemRaw().has_value());
  EXPECT_EQ(transport_->Requests().size(), 1u);
}

struct FailureCase {
  const char* name;
  absl::StatusOr<HttpResponse> cert;
  absl::StatusOr<HttpResponse> key;
  std::string error;  // exact, or a prefix when it ends in "*"
};

TEST_F(RetrieverTest, FailedRefreshGivesTheWrappedErrorAndKeepsThePreviousValues) {
  const std::string kTransport = "dial tcp 169.254.0.9:80: connect: no route to host";
  const std::vector<FailureCase> cases = {
      {"certificate status", FakeTransport::Response(500, "boom"),
       FakeTransport::Response(200, leaf_.key_pem),
       Cat("failed to renew certificate: failed to get certificate from ", kCertUrl,
           ": HTTP Get failed: URL: ", kCertUrl,
           ", Status: 500 Internal Server Error, Message: boom")},
      {"certificate transport", TransportError(TransportErrorKind::kConnect, kTransport),
       FakeTransport::Response(200, leaf_.key_pem),
       Cat("failed to renew certificate: failed to get certificate from ", kCertUrl, ": ",
           kTransport)},
      {"certificate not pem", FakeTransport::Response(200, "hello"),
       FakeTransport::Response(200, leaf_.key_pem),
       "failed to renew certificate: failed to parse the new certificate, not valid pem data"},
      {"certificate not der",
       FakeTransport::Response(200,
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       FakeTransport::Response(200, leaf_.key_pem),
       "failed to renew certificate: failed to parse the new certificate: *"},
      {"key status", FakeTransport::Response(200, leaf_.cert_pem),
       FakeTransport::Response(404, "gone"),
       Cat("failed to renew private key: failed to get private key from ", kKeyUrl,
           ": HTTP Get failed: URL: ", kKeyUrl, ", Status: 404 Not Found, Message: gone")},
      {"key not pem", FakeTransport::Response(200, leaf_.cert_pem),
       FakeTransport::Response(200, "secret"),
       "failed to renew private key: failed to parse the new private key: PEM data was not found "
       "in buffer"},
      {"key unparseable", FakeTransport::Response(200, leaf_.cert_pem),
       FakeTransport::Response(
           200, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
       "failed to renew private key: failed to parse the new private key: *"},
      {"key is a certificate", FakeTransport::Response(200, leaf_.cert_pem),
       FakeTransport::Response(200, leaf_.cert_pem),
       "failed to renew private key: failed to parse the new private key: *"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    UrlBasedX509CertificateRetriever retriever(kCertUrl, kKeyUrl, transport_, nullptr);
    Serve(FakeTransport::Response(200, leaf_.cert_pem),
          FakeTransport::Response(200, leaf_.key_pem));
    ASSERT_TRUE(retriever.Refresh().ok());

    Serve(c.cert, c.key);
    absl::Status s = retriever.Refresh();
    ASSERT_FALSE(s.ok());
    if (c.error.ends_with("*")) {
      EXPECT_THAT(Msg(s), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(Msg(s), c.error);
    }
    // The values of the last good refresh stay.
    EXPECT_EQ(retriever.CertificatePemRaw(), leaf_.cert_pem);
    EXPECT_EQ(retriever.PrivateKeyPemRaw(), leaf_.key_pem);
    EXPECT_EQ(retriever.Certificate()->Fingerprint(), leaf_.fingerprint);
    EXPECT_TRUE(transport_->AllBodiesClosed());
  }
}

}  // namespace
}  // namespace tolvex::sdk::auth
