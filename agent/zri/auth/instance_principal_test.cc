/*
 * Exercises the agent's instance principal against a fake identity service. Scripted random draws
 * and a recording sleeper make the retry waits exact, a log capture checks the lines sent to the
 * main log, and the fake's metadata and federation transports record every request. Most tests
 * build a provider through the fixture, queue federation replies, then call KeyID to force a token
 * renewal. They then compare the error text, the waits, the request counts and the log lines
 * against what Renew and TokenRetryDelay should produce.
 */
#include "agent/zri/auth/instance_principal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/marshal.h"
#include "sdk/common/signer.h"
#include "sdk/common/strings.h"
#include "testing_util/log_capture.h"

namespace tolvex::auth {
namespace {

using sdk::auth::fakes::FakeIdentityService;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The script supplies one draw per attempt. The expected values show draws of 60 and 125 becoming
// 0 and 5 seconds, so the jitter stays below a minute while the minutes double from 1 to 64.
TEST(TokenRetryDelayTest, WholeSecondsOfJitterPlusDoublingMinutes) {
  base::ScriptedRandom random{7, 0, 59, 60, 125, 1, 2};
  const std::vector<base::Duration> expected = {
      minutes(1) + seconds(7),  minutes(2),
      minutes(4) + seconds(59), minutes(8),
      minutes(16) + seconds(5), minutes(32) + seconds(1),
      minutes(64) + seconds(2),
  };
  for (int attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_EQ(TokenRetryDelay(attempt, random), expected[attempt - 1]) << attempt;
  }
}

class AgentPrincipalTest : public ::testing::Test {
 protected:
  // Starts from the fake service's options. It then clears `log` so the factory installs
  // MainLogAuthLog, whose lines log_ captures. It also points `random` at the fixture's scripted
  // generator, so the default renewer's jitter follows the values each test pushes.
  InstancePrincipalOptions Options() {
    InstancePrincipalOptions options = sdk::auth::fakes::FakeServiceOptions(
        service_, clock_, *tables_, sleeper_, sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kNone));
    options.log = nullptr;  // the agent's copy writes to the main log
    options.random = &random_;
    return options;
  }
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> Create(
      DispatcherModifier modifier = nullptr) {
    // An empty region leaves the provider's own region unset, as the header describes.
    return NewInstancePrincipalConfigurationProvider("", std::move(modifier), Options());
  }
  // Queues `times` copies of one reply on the fake federation transport, one per request to be
  // answered.
  void PushFederation(int status, int times, std::string body = "") {
    for (int i = 0; i < times; ++i) {
      service_.federation()->Push(sdk::FakeTransport::Response(status, body));
    }
  }
  // Counts the metadata requests for the leaf certificate. Each attempt's preparation reads the
  // leaf, and so does creation, so the count tracks attempts plus one.
  size_t LeafReads() const {
    size_t n = 0;
    for (const sdk::RecordedRequest& r : service_.metadata()->Requests()) {
      n += r.url.ends_with("/identity/cert.pem");
    }
    return n;
  }

  testing_util::LogCapture log_;
  base::FakeClock clock_;
  // Built from clock_, which is declared just above and so is constructed first.
  FakeIdentityService service_{clock_};
  std::unique_ptr<sdk::RegionTables> tables_ = sdk::auth::fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  base::ScriptedRandom random_;
};

TEST_F(AgentPrincipalTest, StatusesThatAreNoErrorAreRetriedWithBackOff) {
  // One draw for each of the three waits below: 7, 0 and 59 seconds of jitter.
  random_.Push(7);
  random_.Push(0);
  random_.Push(59);
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  // After these three 304s the fourth federation request succeeds.
  PushFederation(304, 3);

  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_TRUE(key_id.ok()) << key_id.status();
  // The key id is "ST$" followed by the token the fake issued last.
  EXPECT_EQ(*key_id, "ST$" + service_.issued().back().token);
  EXPECT_THAT(sleeper_->Sleeps(),
              ElementsAre(minutes(1) + seconds(7), minutes(2), minutes(4) + seconds(59)));
  // Three failed attempts plus the successful one make four federation calls.
  EXPECT_EQ(service_.federation()->Requests().size(), 4u);
  // Every attempt made a new session key and read the leaf anew (plus the creation's read).
  EXPECT_EQ(LeafReads(), 5u);
  EXPECT_TRUE(service_.federation()->AllBodiesClosed());

  // Only failed attempts log. Each is followed by its wait in Go duration format, which writes
  // whole minutes with "0s".
  EXPECT_THAT(log_.Containing("failed to call:"),
              ElementsAre("attempt: [1 out of 8] failed to call: 304 Not Modified",
                          "attempt: [2 out of 8] failed to call: 304 Not Modified",
                          "attempt: [3 out of 8] failed to call: 304 Not Modified"));
  EXPECT_THAT(log_.Containing("sleeping for duration"),
              ElementsAre("sleeping for duration before next get token call: 1m7s",
                          "sleeping for duration before next get token call: 2m0s",
                          "sleeping for duration before next get token call: 4m59s"));
  // Every attempt logs a renewal start, but only the successful one logs a renewal.
  EXPECT_EQ(log_.Containing("Renewing security token at: ").size(), 4u);
  EXPECT_EQ(log_.Containing("Security token renewed at: ").size(), 1u);
}

TEST_F(AgentPrincipalTest, EightFailedAttemptsFailTheRenewalWithTheLastStatus) {
  // No draws are pushed, and the expected waits below are whole minutes.
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  PushFederation(304, 8);

  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  // The SDK wraps the renewer's message under two prefixes, and the inner text names the 8
  // attempts and the last status.
  EXPECT_EQ(sdk::Msg(key_id.status()),
            "failed to get security token: failed to renew security token: failed to get a "
            "security token in 8 attempts, last answer: 304 Not Modified");
  EXPECT_THAT(sleeper_->Sleeps(), ElementsAreArray(std::vector<base::Duration>{
                                      minutes(1), minutes(2), minutes(4), minutes(8), minutes(16),
                                      minutes(32), minutes(64)}));
  EXPECT_EQ(service_.federation()->Requests().size(), 8u);
  // Seven lines, not eight: the eighth failure breaks out of the loop before logging.
  EXPECT_EQ(log_.Containing("failed to call:").size(), 7u);
  EXPECT_TRUE(service_.federation()->AllBodiesClosed());

  // The next signing starts a new renewal, which now succeeds.
  EXPECT_TRUE((*provider)->KeyID().ok());
}

TEST_F(AgentPrincipalTest, CallErrorsEndTheRenewalAtOnce) {
  struct Case {
    const char* name;
    absl::StatusOr<sdk::HttpResponse> reply;
    std::string error;
  };
  // Covers a 401 with a service error body, a 503 whose body is not JSON (matched by prefix, which
  // the trailing "*" marks), and a dropped transport. Each one is a call error, not a retried
  // status.
  const std::vector<Case> cases = {
      {"401",
       sdk::FakeTransport::Response(401, R"({"code":"NotAuthenticated","message":"no"})",
                                    {{"zvk-request-id", "r1"}}),
       "failed to get security token: failed to renew security token: failed to setup the auth "
       "client: Service error:NotAuthenticated. no. http status code: 401. Zvk request id: r1"},
      {"503", sdk::FakeTransport::Response(503, "busy"),
       "failed to get security token: failed to renew security token: failed to setup the auth "
       "client: Service error:BadErrorResponse. Failed to parse json from response body due to: "
       "*"},
      {"transport", sdk::TransportError(sdk::TransportErrorKind::kDropped, "unexpected EOF"),
       "failed to get security token: failed to renew security token: failed to setup the auth "
       "client: unexpected EOF"},
  };
  // Each case gets its own clock, service and sleeper, so queued replies and recorded sleeps do
  // not carry over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    FakeIdentityService service(clock);
    auto sleeper = std::make_shared<base::RecordingSleeper>();
    InstancePrincipalOptions options =
        sdk::auth::fakes::FakeServiceOptions(service, clock, *tables_, sleeper, nullptr);
    options.log = nullptr;
    auto provider = NewInstancePrincipalConfigurationProvider("", nullptr, options);
    ASSERT_TRUE(provider.ok()) << provider.status();
    service.federation()->Push(c.reply);
    absl::StatusOr<std::string> key_id = (*provider)->KeyID();
    ASSERT_FALSE(key_id.ok());
    if (c.error.ends_with("*")) {
      EXPECT_THAT(sdk::Msg(key_id.status()), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(sdk::Msg(key_id.status()), c.error);
    }
    // No sleep and exactly one request: a call error is never retried.
    EXPECT_TRUE(sleeper->Sleeps().empty());
    EXPECT_EQ(service.federation()->Requests().size(), 1u);
    EXPECT_TRUE(service.federation()->AllBodiesClosed());
  }
}

TEST_F(AgentPrincipalTest, EmptyAuthHostFromTheEnvironmentFailsInTheTransport) {
  InstancePrincipalOptions options = Options();
  options.federation_dispatcher = nullptr;  // a real client: the URL has no host
  // Only this one variable is set, to an empty string. Every other name reads as unset, so the
  // test does not depend on the real environment.
  options.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ZRI_SDK_AUTH_CLIENT_REGION_URL") return "";
    return std::nullopt;
  };
  auto provider = NewInstancePrincipalConfigurationProvider("", nullptr, options);
  ASSERT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_THAT(sdk::Msg(key_id.status()),
              StartsWith("failed to get security token: failed to renew security token: failed "
                         "to setup the auth client: "));
  // The failure is a call error, so renewal ends without waiting.
  EXPECT_TRUE(sleeper_->Sleeps().empty());
}

TEST_F(AgentPrincipalTest, ASignatureTakesKeyIdAndKeyFromOneToken) {
  // Without an expiry every validity check used to renew: the key and the key id of one
  // signature then came from two different tokens.
  service_.SetTokensWithoutExpiry(true);
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  std::shared_ptr<sdk::HTTPRequestSigner> signer = sdk::DefaultRequestSigner(*provider);
  // Two signings in a row: the check that issued() stays at one shows the second reused the first
  // token.
  for (int i = 0; i < 2; ++i) {
    sdk::HttpRequest request = sdk::MakeDefaultHTTPRequest("GET", "", clock_);
    request.url = *sdk::Url::Parse("https://svc.fake.test/x");
    ASSERT_TRUE(signer->Sign(request).ok());
    ASSERT_EQ(service_.issued().size(), 1u);
    EXPECT_THAT(request.header.Get("Authorization"),
                ::testing::HasSubstr("keyId=\"ST$" + service_.issued()[0].token + "\""));
  }
  // The signing key's public half must be the one the fake recorded for that same single token.
  absl::StatusOr<sdk::RSAPrivateKey> key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.ok()) << key.status();
  // The armour is stripped because the fake keeps the issued public key without it.
  EXPECT_EQ(sdk::auth::RemovePemArmour(*key->PublicKeyPEM()), service_.issued()[0].public_key);
}

TEST_F(AgentPrincipalTest, ModifierRunsOnBothTransportsAndFallbackIsInTheMainLog) {
  // Makes the fake report the first metadata path as not found, which triggers the provider's
  // fallback during creation.
  service_.SetV2NotFound(true);
  int calls = 0;
  auto provider = Create([&calls](std::shared_ptr<sdk::HTTPRequestDispatcher> d)
                             -> absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
    ++calls;
    return d;
  });
  ASSERT_TRUE(provider.ok()) << provider.status();
  // One call for the metadata transport and one for the federation transport, both at creation.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log_.Containing("Falling back to http://169.254.0.9/zvk/v1 to try again...").size(),
            1u);
  ASSERT_TRUE((*provider)->KeyID().ok());
  // Later reads go to the fallback base, shown by the last metadata request's URL.
  EXPECT_EQ(service_.metadata()->Requests().back().url,
            "http://169.254.0.9/zvk/v1/identity/intermediate.pem");

  // A modifier error fails creation, and the SDK wraps it under the two prefixes below.
  auto failing = Create([](std::shared_ptr<sdk::HTTPRequestDispatcher>)
                            -> absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
    return absl::InternalError("failed to append ca-certs to cert pool");
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(sdk::Msg(failing.status()),
            "failed to create a new key provider for instance principal: failed to modify client: "
            "failed to append ca-certs to cert pool");
}

}  // namespace
}  // namespace tolvex::auth
