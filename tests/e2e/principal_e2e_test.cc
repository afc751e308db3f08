// The instance principal against the local cloud: identity from its metadata service, a token
// from its federation service (which checks the federation call's signature and certificate
// chain), and signed calls that its echo endpoint verifies; then the same through the v1
// metadata addresses when v2 answers 404.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/zri/auth/instance_principal.h"
#include "sdk/common/auth/instance_principal.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/strings.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using ::testing::StartsWith;

// Each test uses the shared local cloud through cloud_. Settings a test changes are set back
// before it ends, so later tests start from the defaults.
class PrincipalE2ETest : public e2e::LocalCloudTest {
 protected:
  sdk::auth::InstancePrincipalOptions Options() {
    sdk::auth::InstancePrincipalOptions options;
    options.metadata_address = cloud_->metadata_address();
    options.endpoint_overrides = cloud_->endpoint_overrides();
    options.trusted_ca_files = {cloud_->ca_file()};
    // Every environment lookup answers nullopt, so no variable on the test machine can change how
    // the provider is built.
    options.getenv = [](const std::string&) { return std::optional<std::string>(); };
    // Sleeps use the real clock.
    options.sleeper = std::make_shared<base::ClockSleeper>(base::Clock::Real());
    return options;
  }

  // Sends a signed GET and a signed POST with a JSON body to the echo endpoint and checks that
  // the local cloud verified both as signed by the instance principal.
  void SignedCallsAreVerified(const std::shared_ptr<sdk::ConfigurationProvider>& provider) {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> transport =
        cloud_->TrustingClient();
    ASSERT_TRUE(transport.ok()) << transport.status();
    absl::StatusOr<sdk::BaseClient> client = sdk::NewClientWithConfig(provider, *transport);
    ASSERT_TRUE(client.ok()) << client.status();
    // Signed calls go to the commands address, where the local cloud serves /echo/instance.
    client->Host = cloud_->Address("commands");

    // The provider's key id is compared below with the one the echo endpoint saw in the
    // Authorization header.
    absl::StatusOr<std::string> key_id = provider->KeyID();
    ASSERT_TRUE(key_id.ok()) << key_id.status();
    EXPECT_THAT(*key_id, StartsWith("ST$"));

    sdk::HttpRequest get = sdk::MakeDefaultHTTPRequest("GET", "/echo/instance");
    get.url.raw_query = "probe=1";
    nlohmann::json got = Echo(*client, std::move(get));
    EXPECT_EQ(got["method"], "GET");
    EXPECT_EQ(got["authorization"]["keyId"], *key_id);
    // A GET is expected to sign only date, (request-target) and host; the POST below adds the body
    // headers.
    EXPECT_EQ(got["authorization"]["headers"],
              nlohmann::json::array({"date", "(request-target)", "host"}));
    EXPECT_EQ(got["principal"]["type"], "instance") << got["principal"].dump();
    EXPECT_EQ(got["principal"]["tenancyId"], cloud_->Address("tenancyId"));

    sdk::HttpRequest post = sdk::MakeDefaultHTTPRequest("POST", "/echo/instance");
    const std::string body = R"({"greeting":"hello <world> & all","n":1})";
    post.header.Set("Content-Type", "application/json");
    // Content-Length is set explicitly because the POST is expected to sign content-length along
    // with content-type and x-content-sha256.
    post.header.Set("Content-Length", std::to_string(body.size()));
    post.SetBytesBody(body);
    nlohmann::json posted = Echo(*client, std::move(post));
    EXPECT_EQ(posted["method"], "POST");
    // The echo returns the raw body, so this checks that the bytes arrived unchanged, including <,
    // > and &.
    EXPECT_EQ(posted["body"], body);
    EXPECT_EQ(posted["json"]["greeting"], "hello <world> & all");
    EXPECT_EQ(posted["authorization"]["headers"],
              nlohmann::json::array({"date", "(request-target)", "host", "content-length",
                                     "content-type", "x-content-sha256"}));
    EXPECT_EQ(posted["principal"]["type"], "instance");
  }

  nlohmann::json Echo(const sdk::BaseClient& client, sdk::HttpRequest request) {
    sdk::CallResult result = client.Call(base::Context::Background(), std::move(request));
    std::string text;
    if (result.response && result.response->body) {
      // A failed read yields "", and the body is closed as soon as it has been read.
      text = sdk::ReadAll(*result.response->body).value_or("");
      sdk::CloseBodyIfValid(&*result.response);
    }
    // Checked after reading, so a failure message includes the body the service sent back.
    EXPECT_TRUE(result.error.ok()) << result.error << " " << text;
    // Parsing without exceptions gives a discarded value on bad text, and the field checks in the
    // caller then fail.
    return nlohmann::json::parse(text, nullptr, false);
  }

  // The metadata versions of the certificate reads since request log entry `since`.
  std::set<std::string> CertificateReadVersions(int64_t since) {
    std::set<std::string> versions;
    absl::StatusOr<nlohmann::json> reads =
        cloud_->Requests(sdk::Cat("service=imds&op=cert&since=", since));
    EXPECT_TRUE(reads.ok()) << reads.status();
    if (reads.ok()) {
      // Entries without a "version" add "" to the set, which makes the equality checks in the
      // tests fail.
      for (const nlohmann::json& r : *reads) versions.insert(r.value("version", ""));
    }
    return versions;
  }
  // Takes the seq of the last entry in the log, or 0 when the log is empty or the call fails;
  // reads with since greater than or equal to it cover only later requests.
  int64_t LastSeq() {
    absl::StatusOr<nlohmann::json> all = cloud_->Requests();
    if (!all.ok() || all->empty()) return 0;
    return all->back().value("seq", int64_t{0});
  }
};

TEST_F(PrincipalE2ETest, AgentCopySignsThroughV2ThenThroughV1) {
  // The v2 metadata addresses answer normally here, whatever an earlier test left.
  ASSERT_TRUE(cloud_->Set({{"v2NotFound", false}}).ok());
  // Taken before the provider is built, so the certificate reads made while building it are
  // counted.
  int64_t since = LastSeq();
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider =
      auth::NewInstancePrincipalConfigurationProvider("", nullptr, Options());
  ASSERT_TRUE(provider.ok()) << provider.status();
  // Both values come from the metadata service and must match what the local cloud printed.
  EXPECT_EQ(*(*provider)->TenancyZRID(), cloud_->Address("tenancyId"));
  EXPECT_EQ(*(*provider)->Region(), cloud_->Address("region"));
  SignedCallsAreVerified(*provider);
  // The set holds only "v2": no v1 certificate read took place while v2 answered.
  EXPECT_EQ(CertificateReadVersions(since), std::set<std::string>{"v2"});

  // From here on, v2 metadata addresses answer 404 and a fresh provider has to fall back to v1.
  ASSERT_TRUE(cloud_->Set({{"v2NotFound", true}}).ok());
  since = LastSeq();
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> v1 =
      auth::NewInstancePrincipalConfigurationProvider("", nullptr, Options());
  ASSERT_TRUE(v1.ok()) << v1.status();
  SignedCallsAreVerified(*v1);
  EXPECT_EQ(CertificateReadVersions(since), std::set<std::string>{"v1"});
  // Restored even on success, because the local cloud outlives this test.
  ASSERT_TRUE(cloud_->Set({{"v2NotFound", false}}).ok());
}

TEST_F(PrincipalE2ETest, SdkCopySignsToo) {
  ASSERT_TRUE(cloud_->Set({{"v2NotFound", false}}).ok());
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider =
      sdk::auth::NewInstancePrincipalConfigurationProvider("", Options());
  ASSERT_TRUE(provider.ok()) << provider.status();
  SignedCallsAreVerified(*provider);
}

TEST_F(PrincipalE2ETest, TokensWithinTheBufferAreRenewedAtEverySigning) {
  // A lifetime of 200 seconds is inside the 300-second buffer: no token is ever reused.
  ASSERT_TRUE(cloud_->Set({{"tokenLifetimeSeconds", 200}}).ok());
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider =
      auth::NewInstancePrincipalConfigurationProvider("", nullptr, Options());
  ASSERT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<std::string> first = (*provider)->KeyID();
  absl::StatusOr<std::string> second = (*provider)->KeyID();
  // Restored before the ASSERTs below, so a failed assertion cannot leave the short lifetime for
  // later tests.
  ASSERT_TRUE(cloud_->Set({{"tokenLifetimeSeconds", 3600}}).ok());
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_TRUE(second.ok()) << second.status();
  // Two signings in a row got different key ids, so the second fetched a new token.
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace tolvex
