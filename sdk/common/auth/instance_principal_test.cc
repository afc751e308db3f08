#include "sdk/common/auth/instance_principal.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/waitable.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/signer.h"
#include "sdk/common/strings.h"
#include "sdk/common/testing/test_provider.h"

namespace tolvex::sdk::auth {
namespace {

using fakes::FakeIdentityService;
using fakes::kFakeMetadataAddress;
using fakes::kFakeTenancy;
using fakes::TestPki;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kV2[] = "http://169.254.0.9/zvk/v2";
constexpr char kV1[] = "http://169.254.0.9/zvk/v1";

// The "keyId" parameter of an Authorization header.
std::string KeyIdOf(const std::string& authorization) {
  size_t start = authorization.find("keyId=\"");
  if (start == std::string::npos) return "";
  start += 7;
  return authorization.substr(start, authorization.find('"', start) - start);
}
std::string SignedHeadersOf(const std::string& authorization) {
  size_t start = authorization.find("headers=\"");
  if (start == std::string::npos) return "";
  start += 9;
  return authorization.substr(start, authorization.find('"', start) - start);
}

std::string SignatureOf(const std::string& authorization) {
  size_t start = authorization.find("signature=\"");
  if (start == std::string::npos) return "";
  start += 11;
  return authorization.substr(start, authorization.find('"', start) - start);
}

// A signed request and what it was signed over.
struct Signed {
  std::string authorization;
  std::string signing_string;
};
Signed SignRequest(const std::shared_ptr<KeyProvider>& provider, std::string_view method,
                   base::Clock& clock) {
  std::shared_ptr<HTTPRequestSigner> signer = DefaultRequestSigner(provider);
  const auto& zri = dynamic_cast<const ZriRequestSigner&>(*signer);
  HttpRequest r = MakeDefaultHTTPRequest(method, "", clock);
  r.url = *Url::Parse("https://svc.fake.test/20180530/x");
  absl::Status s = signer->Sign(r);
  EXPECT_TRUE(s.ok()) << s;
  return {r.header.Get("Authorization"), zri.SigningString(r, zri.ShouldHashBody(r))};
}

class InstancePrincipalTest : public ::testing::Test {
 protected:
  InstancePrincipalOptions Options() {
    return fakes::FakeServiceOptions(service_, clock_, *tables_, sleeper_, logger_);
  }
  absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>> Create(
      std::string_view region = "") {
    return CreateInstancePrincipalConfigurationProvider(region, Options());
  }
  std::vector<std::string> MetadataUrls() const {
    std::vector<std::string> urls;
    for (const RecordedRequest& r : service_.metadata()->Requests()) urls.push_back(r.url);
    return urls;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : logger_->Captured()) {
      if (l == line) return true;
    }
    return false;
  }

  base::FakeClock clock_;
  FakeIdentityService service_{clock_};
  std::unique_ptr<RegionTables> tables_ = fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  std::shared_ptr<SdkLogger> logger_ = SdkLogger::Capturing(SdkLogLevel::kDebug);
};

TEST_F(InstancePrincipalTest, CreationReadsRegionAndLeafButFederatesOnlyOnFirstUse) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  EXPECT_THAT(MetadataUrls(),
              ElementsAre(Cat(kV2, "/instance/region"), Cat(kV2, "/identity/cert.pem"),
                          Cat(kV2, "/identity/key.pem")));
  EXPECT_TRUE(service_.federation()->Requests().empty());
  EXPECT_TRUE(Logged("Set visitIMDS 'true' to enable IMDS Lookup."));

  EXPECT_EQ(*(*provider)->TenancyZRID(), kFakeTenancy);
  EXPECT_EQ(*(*provider)->UserZRID(), "");
  EXPECT_EQ(*(*provider)->KeyFingerprint(), "");
  EXPECT_EQ(*(*provider)->Region(), "us-seattle-1");
  EXPECT_TRUE(
      Logged("Region in instance principal configuration provider is nil. Returning "
             "federation clients region: us-seattle-1"));
  absl::StatusOr<AuthConfig> auth = (*provider)->AuthType();
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(Msg(auth.status()), "unsupported, keep the interface");
}

TEST_F(InstancePrincipalTest, KeyIdIsTheTokenAndThePrivateKeyIsTheSessionKey) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<RSAPrivateKey> key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.ok()) << key.status();
  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_TRUE(key_id.ok()) << key_id.status();

  std::vector<FakeIdentityService::Issued> issued = service_.issued();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(*key_id, "ST$" + issued[0].token);
  EXPECT_EQ(RemovePemArmour(*key->PublicKeyPEM()), issued[0].public_key);
  EXPECT_EQ(*(*provider)->key_provider()->federation_client()->GetClaim("tenant"), kFakeTenancy);
  // Renewal refreshed all three identity documents.
  EXPECT_THAT(MetadataUrls(), Contains(Cat(kV2, "/identity/intermediate.pem")));
  EXPECT_TRUE(Logged(Cat("Renewing security token at: ", FormatTimeOfDay(clock_.Now()), "\n")));
  EXPECT_TRUE(Logged(Cat("Security token renewed at: ", FormatTimeOfDay(clock_.Now()), "\n")));
}

TEST_F(InstancePrincipalTest, FederationRequestCarriesCertificatesAndIsSignedWithTheLeafKey) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  ASSERT_TRUE((*provider)->KeyID().ok());

  std::vector<RecordedRequest> calls = service_.federation()->Requests();
  ASSERT_EQ(calls.size(), 1u);
  const RecordedRequest& call = calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, "https://auth.fake.test/v1/x509");
  std::string authorization = call.header.Get("Authorization");
  EXPECT_EQ(KeyIdOf(authorization), Cat(kFakeTenancy, "/fed-x509/", service_.leaf().fingerprint));
  EXPECT_EQ(SignedHeadersOf(authorization),
            "date (request-target) content-length content-type x-content-sha256");

  nlohmann::json body = nlohmann::json::parse(call.body);
  EXPECT_EQ(body["certificate"], RemovePemArmour(service_.leaf().cert_pem));
  EXPECT_EQ(body["intermediateCertificates"],
            nlohmann::json::array({RemovePemArmour(TestPki::Shared().intermediate_pem())}));
  EXPECT_EQ(body["publicKey"], service_.issued()[0].public_key);
  // Members leave sorted, and nothing but the three.
  EXPECT_THAT(call.body, StartsWith("{\"certificate\":\""));
  EXPECT_LT(call.body.find("\"intermediateCertificates\""), call.body.find("\"publicKey\""));
  EXPECT_EQ(body.size(), 3u);
}

TEST_F(InstancePrincipalTest, TokenIsRenewedOnlyWithin300SecondsOfExpiry) {
  service_.SetTokenLifetime(std::chrono::seconds(3600));
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  std::string first = *(*provider)->KeyID();
  EXPECT_EQ(*(*provider)->KeyID(), first);

  clock_.Advance(std::chrono::seconds(3600 - 301));
  EXPECT_EQ(*(*provider)->KeyID(), first);
  EXPECT_EQ(service_.issued().size(), 1u);

  clock_.Advance(std::chrono::seconds(2));  // 299 seconds left
  std::string second = *(*provider)->KeyID();
  EXPECT_NE(second, first);
  ASSERT_EQ(service_.issued().size(), 2u);
  // A new session key for the new token.
  EXPECT_NE(service_.issued()[0].public_key, service_.issued()[1].public_key);
  EXPECT_EQ(RemovePemArmour(*(*provider)->PrivateRSAKey()->PublicKeyPEM()),
            service_.issued()[1].public_key);
}

TEST_F(InstancePrincipalTest, V2NotFoundSwitchesEveryIdentityReadToV1) {
  service_.SetV2NotFound(true);
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  ASSERT_TRUE((*provider)->KeyID().ok());
  EXPECT_TRUE(Logged(Cat("Falling back to ", kV1, " to try again...\n")));

  std::vector<RecordedRequest> requests = service_.metadata()->Requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].url, Cat(kV2, "/instance/region"));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].url, StartsWith(Cat(kV1, "/"))) << i;
    EXPECT_EQ(requests[i].header.Get("Authorization"), "Bearer Zembra");
  }
  EXPECT_THAT(MetadataUrls(), Contains(Cat(kV1, "/identity/intermediate.pem")));

  // The switch holds for this provider; the next creation starts at v2 again.
  service_.SetV2NotFound(false);
  auto again = Create();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(service_.metadata()->Requests().back().url, Cat(kV2, "/identity/key.pem"));
}

struct CreationFailure {
  const char* name;
  std::function<void(FakeIdentityService&)> arrange;
  std::string error;  // exact, or a prefix when it ends in "*"
  size_t metadata_requests;
};

TEST_F(InstancePrincipalTest, CreationFailures) {
  const std::string region_v2 = Cat(kV2, "/instance/region");
  const std::string region_v1 = Cat(kV1, "/instance/region");
  const std::string prefix = "failed to create a new key provider for instance principal: ";
  const std::vector<CreationFailure> cases = {
      {"v2 region 500, no v1 try",
       [](FakeIdentityService& s) { s.OverrideMetadata("/zvk/v2/instance/region", 500, "boom"); },
       Cat(prefix, "failed to get the region name from ", region_v2, ": HTTP Get failed: URL: ",
           region_v2, ", Status: 500 Internal Server Error, Message: boom"),
       1},
      {"v1 region 404 after v2 404",
       [](FakeIdentityService& s) {
         s.SetV2NotFound(true);
         s.OverrideMetadata("/zvk/v1/instance/region", 404, "none");
       },
       Cat(prefix, "failed to get the region name from ", region_v1,
           ": HTTP Get failed: URL: ", region_v1, ", Status: 404 Not Found, Message: none"),
       2},
      {"leaf not pem",
       [](FakeIdentityService& s) { s.OverrideMetadata("/identity/cert.pem", 200, "nope"); },
       Cat(prefix,
           "failed to refresh the leaf certificate: failed to renew certificate: failed to parse "
           "the new certificate, not valid pem data"),
       2},
      {"leaf key unparseable",
       [](FakeIdentityService& s) {
         s.OverrideMetadata(
             "/identity/key.pem", 200,
             "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
       },
       Cat(prefix,
           "failed to refresh the leaf certificate: failed to renew private key: failed to parse "
           "the new private key: *"),
       3},
  };
  for (const CreationFailure& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    FakeIdentityService service(clock);
    c.arrange(service);
    auto logger = SdkLogger::Capturing(SdkLogLevel::kInfo);
    auto provider = CreateInstancePrincipalConfigurationProvider(
        "", fakes::FakeServiceOptions(service, clock, *tables_, sleeper_, logger));
    ASSERT_FALSE(provider.ok());
    if (c.error.ends_with("*")) {
      EXPECT_THAT(Msg(provider.status()), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(Msg(provider.status()), c.error);
    }
    EXPECT_EQ(service.metadata()->Requests().size(), c.metadata_requests);
    EXPECT_TRUE(service.metadata()->AllBodiesClosed());
  }
}

TEST_F(InstancePrincipalTest, RegionFailureIsLoggedAtInfoLevel) {
  service_.OverrideMetadata("/zvk/v2/instance/region", 503, "later");
  ASSERT_FALSE(Create().ok());
  const std::string url = Cat(kV2, "/instance/region");
  EXPECT_TRUE(Logged(Cat("failed to get the region name from ", url, ": HTTP Get failed: URL: ",
                         url, ", Status: 503 Service Unavailable, Message: later")));
}

TEST_F(InstancePrincipalTest, RegionTextIsCanonicalised) {
  service_.SetRegion("SEA");
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  EXPECT_EQ(*(*provider)->Region(), "us-seattle-1");

  auto own = Create("eu-somewhere-9");
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_EQ(*(*own)->Region(), "eu-somewhere-9");
}

TEST_F(InstancePrincipalTest, LeafWithoutTenancyGivesEmptyTenancyAndBareFederationKeyId) {
  service_.SetLeaf(TestPki::Shared().IssueLeaf(std::nullopt));
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  EXPECT_EQ(*(*provider)->TenancyZRID(), "");
  ASSERT_TRUE((*provider)->KeyID().ok());
  std::string key_id = KeyIdOf(service_.federation()->Requests()[0].header.Get("Authorization"));
  EXPECT_EQ(key_id, "/fed-x509/" + service_.leaf().fingerprint);
}

TEST_F(InstancePrincipalTest, RotatedLeafIsPickedUpAtTheNextRenewal) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  ASSERT_TRUE((*provider)->KeyID().ok());
  fakes::TestLeaf rotated = TestPki::Shared().IssueLeaf(std::string(kFakeTenancy), true);
  service_.SetLeaf(rotated);
  clock_.Advance(std::chrono::seconds(3600));
  ASSERT_TRUE((*provider)->KeyID().ok());
  std::string key_id =
      KeyIdOf(service_.federation()->Requests().back().header.Get("Authorization"));
  EXPECT_EQ(key_id, Cat(kFakeTenancy, "/fed-x509/", rotated.fingerprint));
}

TEST_F(InstancePrincipalTest, ChangedTenancyIsRefusedAtEveryRenewal) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  ASSERT_TRUE((*provider)->KeyID().ok());
  service_.SetLeaf(TestPki::Shared().IssueLeaf("zrid1.tenancy.zr1..other"));
  clock_.Advance(std::chrono::seconds(3600));

  const std::string expected = Cat(
      "failed to get security token: failed to renew security token: unexpected update of tenancy "
      "ZRID in the leaf certificate. Previous tenancy: ",
      kFakeTenancy, ", Updated: zrid1.tenancy.zr1..other");
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<std::string> key_id = (*provider)->KeyID();
    ASSERT_FALSE(key_id.ok());
    EXPECT_EQ(Msg(key_id.status()), expected);
  }
  absl::StatusOr<RSAPrivateKey> key = (*provider)->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  EXPECT_THAT(Msg(key.status()), StartsWith("failed to get private key: failed to renew security "
                                            "token: unexpected update of tenancy ZRID"));
  EXPECT_EQ(service_.federation()->Requests().size(), 1u);
}

TEST_F(InstancePrincipalTest, UnparseableTokenFailsTheRenewal) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  service_.federation()->Push(FakeTransport::Response(200, R"({"token":"a.b"})"));
  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_EQ(Msg(key_id.status()),
            "failed to get security token: failed to renew security token: failed to get security "
            "token: the given token string contains an invalid number of parts");
  EXPECT_TRUE(service_.federation()->AllBodiesClosed());
  // The next signing tries again.
  EXPECT_TRUE((*provider)->KeyID().ok());
}

TEST_F(InstancePrincipalTest, UndecodableAnswerFailsTheRenewal) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  service_.federation()->Push(FakeTransport::Response(200, "<html>"));
  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_THAT(Msg(key_id.status()),
              StartsWith("failed to get security token: failed to renew security token: failed "
                         "to unmarshal the response: "));
}

TEST_F(InstancePrincipalTest, SdkCopyCallsFiveTimesWithShortSleeps) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  for (int i = 0; i < 2; ++i) {
    service_.federation()->Push(TransportError(TransportErrorKind::kDropped, "EOF"));
  }
  ASSERT_TRUE((*provider)->KeyID().ok());
  EXPECT_EQ(service_.federation()->Requests().size(), 3u);
  EXPECT_THAT(sleeper_->Sleeps(),
              ElementsAre(std::chrono::microseconds(250), std::chrono::microseconds(250)));
}

TEST_F(InstancePrincipalTest, SdkCopyGivesUpAfterFiveCallErrors) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  for (int i = 0; i < 5; ++i) {
    service_.federation()->Push(FakeTransport::Response(
        401, R"({"code":"NotAuthenticated","message":"no"})", {{"zvk-request-id", "r1"}}));
  }
  absl::StatusOr<std::string> key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_EQ(Msg(key_id.status()),
            "failed to get security token: failed to renew security token: failed to call: "
            "Service error:NotAuthenticated. no. http status code: 401. Zvk request id: r1");
  EXPECT_EQ(service_.federation()->Requests().size(), 5u);
  EXPECT_EQ(sleeper_->Sleeps().size(), 5u);
  EXPECT_TRUE(service_.federation()->AllBodiesClosed());
  // One preparation only: one session key, one leaf refresh for the five calls.
  size_t leaf_reads = 0;
  for (const std::string& url : MetadataUrls()) leaf_reads += url.ends_with("/cert.pem");
  EXPECT_EQ(leaf_reads, 2u);  // creation, then the renewal
}

TEST_F(InstancePrincipalTest, AuthHostComesFromTheEnvironmentWhenSet) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    EndpointOverrides overrides;
    std::string endpoint;
    std::optional<std::string> auth_host;  // the option
  };
  const std::vector<Case> cases = {
      {"given host wins over the environment",
       "https://auth.env.test",
       {{"auth", "https://auth.override.test"}},
       "https://auth.given.test",
       "https://auth.given.test"},
      {"environment wins",
       "https://auth.env.test",
       {{"auth", "https://auth.override.test"}},
       "https://auth.env.test"},
      {"override",
       std::nullopt,
       {{"auth", "https://auth.override.test/"}},
       "https://auth.override.test"},
      {"region", std::nullopt, {}, "https://auth.us-seattle-1.zembracloud.example"},
      {"empty environment", "", {{"auth", "https://auth.override.test"}}, "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstancePrincipalOptions options = Options();
    options.endpoint_overrides = c.overrides;
    options.auth_host = c.auth_host;
    options.getenv = [c](const std::string& name) -> std::optional<std::string> {
      if (name == kAuthClientRegionUrlEnvVar) return c.env;
      return std::nullopt;
    };
    auto provider = NewInstancePrincipalKeyProvider(options);
    ASSERT_TRUE(provider.ok()) << provider.status();
    auto* federation = dynamic_cast<X509FederationClient*>((*provider)->federation_client().get());
    ASSERT_NE(federation, nullptr);
    EXPECT_EQ(federation->Endpoint(), c.endpoint);
  }
}

TEST_F(InstancePrincipalTest, ModifiersApplyInOrderToBothTransports) {
  std::vector<std::string> seen;
  InstancePrincipalOptions options = Options();
  for (std::string name : {"first", "second"}) {
    options.modifiers.push_back([&seen, name](std::shared_ptr<HTTPRequestDispatcher> d)
                                    -> absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> {
      seen.push_back(name);
      return d;
    });
  }
  ASSERT_TRUE(CreateInstancePrincipalConfigurationProvider("", options).ok());
  EXPECT_THAT(seen, ElementsAre("first", "second", "first", "second"));

  options.modifiers.push_back([](std::shared_ptr<HTTPRequestDispatcher>)
                                  -> absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> {
    return absl::InternalError("no pool");
  });
  auto failed = CreateInstancePrincipalConfigurationProvider("", options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Msg(failed.status()),
            "failed to create a new key provider for instance principal: failed to modify client: "
            "no pool");
  EXPECT_TRUE(
      Logged("An error occurred when attempting to modify the dispatcher. Error was: no pool"));
}

TEST_F(InstancePrincipalTest, ASignedServiceCallUsesTheTokenAndSessionKey) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  auto service = std::make_shared<FakeTransport>();
  service->SetHandler([](HttpRequest&) { return FakeTransport::Response(200, "{}"); });
  absl::StatusOr<BaseClient> client = NewClientWithConfig(*provider, service);
  ASSERT_TRUE(client.ok()) << client.status();
  client->Host = "https://svc.fake.test";
  CallResult result =
      client->Call(base::Context::Background(), MakeDefaultHTTPRequest("GET", "/x"));
  ASSERT_TRUE(result.error.ok()) << result.error;
  CloseBodyIfValid(&*result.response);
  std::string key_id = KeyIdOf(service->Requests()[0].header.Get("Authorization"));
  EXPECT_EQ(key_id, "ST$" + service_.issued().back().token);
}

TEST_F(InstancePrincipalTest, DelegationVariantReportsItsToken) {
  auto provider = NewInstancePrincipalDelegationTokenConfigurationProvider("obo-1", "", Options());
  ASSERT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<AuthConfig> auth = (*provider)->AuthType();
  ASSERT_TRUE(auth.ok()) << auth.status();
  EXPECT_EQ(auth->AuthType, kInstancePrincipalDelegationToken);
  EXPECT_FALSE(auth->IsFromConfigFile);
  EXPECT_EQ(auth->OboToken, "obo-1");
}

TEST_F(InstancePrincipalTest, ConcurrentSigningFederatesOnce) {
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  std::vector<std::thread> threads;
  std::vector<std::string> ids(6);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      absl::StatusOr<RSAPrivateKey> key = (*provider)->PrivateRSAKey();
      absl::StatusOr<std::string> id = (*provider)->KeyID();
      ids[i] = key.ok() && id.ok() ? *id : "error";
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(service_.issued().size(), 1u);
  for (const std::string& id : ids) EXPECT_EQ(id, "ST$" + service_.issued()[0].token);
}

TEST_F(InstancePrincipalTest, ConcurrentCreationsKeepTheirVersions) {
  // One service answers v2, the other only v1: each provider must read all of its identity
  // documents from its own version, whatever the other creation does at the same time.
  base::FakeClock clock;
  FakeIdentityService v1_only(clock);
  v1_only.SetV2NotFound(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      FakeIdentityService& s = i % 2 == 0 ? service_ : v1_only;
      auto logger = SdkLogger::Capturing(SdkLogLevel::kNone);
      auto provider = CreateInstancePrincipalConfigurationProvider(
          "", fakes::FakeServiceOptions(s, clock, *tables_, sleeper_, logger));
      EXPECT_TRUE(provider.ok()) << provider.status();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const RecordedRequest& r : service_.metadata()->Requests()) {
    EXPECT_THAT(r.url, StartsWith(Cat(kV2, "/")));
  }
  std::vector<RecordedRequest> v1_requests = v1_only.metadata()->Requests();
  for (const RecordedRequest& r : v1_requests) {
    if (r.url != Cat(kV2, "/instance/region")) {
      EXPECT_THAT(r.url, StartsWith(Cat(kV1, "/")));
    }
  }
}

// A federation client whose token is renewed at every question, as if another thread's
// signature had renewed it just before: generation n has the token "token-n" and the key
// keys[n % keys.size()].
class RenewingFederationClient final : public FederationClient {
 public:
  explicit RenewingFederationClient(std::vector<RSAPrivateKey> keys) : keys_(std::move(keys)) {}
  absl::StatusOr<nlohmann::json> GetClaim(std::string_view) override {
    return absl::UnimplementedError("no claims");
  }
  absl::StatusOr<RSAPrivateKey> PrivateKey() override { return keys_[Renew() % keys_.size()]; }
  absl::StatusOr<std::string> SecurityToken() override { return Cat("token-", Renew()); }
  absl::StatusOr<TokenAndSessionKey> SecurityTokenAndPrivateKey() override {
    size_t n = Renew();
    return TokenAndSessionKey{Cat("token-", n), keys_[n % keys_.size()]};
  }
  size_t renewals() const { return generation_; }

 private:
  size_t Renew() { return ++generation_; }
  const std::vector<RSAPrivateKey> keys_;
  size_t generation_ = 0;
};

TEST(InstancePrincipalSigningTest, KeyIdAndSignatureComeFromTheSameRenewal) {
  const std::vector<RSAPrivateKey> keys = {*RSAPrivateKey::Generate(1024),
                                           *RSAPrivateKey::Generate(1024)};
  auto federation = std::make_shared<RenewingFederationClient>(keys);
  auto key_provider =
      std::make_shared<InstancePrincipalKeyProvider>(Region("us-seattle-1"), federation, "t");
  auto configuration =
      std::make_shared<InstancePrincipalConfigurationProvider>(key_provider, std::nullopt, nullptr);
  base::FakeClock clock;
  int signatures = 0;
  for (const std::shared_ptr<KeyProvider>& provider :
       std::vector<std::shared_ptr<KeyProvider>>{key_provider, configuration}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      Signed s = SignRequest(provider, method, clock);
      ++signatures;
      std::string key_id = KeyIdOf(s.authorization);
      ASSERT_THAT(key_id, StartsWith("ST$token-"));
      size_t generation = std::stoul(key_id.substr(9));
      EXPECT_TRUE(sdk::fakes::VerifiesSignature(keys[generation % 2], s.signing_string,
                                                SignatureOf(s.authorization)));
      EXPECT_FALSE(sdk::fakes::VerifiesSignature(keys[(generation + 1) % 2], s.signing_string,
                                                 SignatureOf(s.authorization)));
    }
  }
  // One question per signature: at most one renewal each.
  EXPECT_EQ(federation->renewals(), static_cast<size_t>(signatures));
}

TEST_F(InstancePrincipalTest, TokenWithoutExpiryIsUsedForFiveMinutesAndRenewedOncePerSignature) {
  service_.SetTokensWithoutExpiry(true);
  auto provider = Create();
  ASSERT_TRUE(provider.ok()) << provider.status();
  std::shared_ptr<KeyProvider> keys = *provider;

  // Each signature must carry the newest token and be made with that token's session key.
  auto check_signed_with_latest = [&](const Signed& s) {
    std::vector<FakeIdentityService::Issued> issued = service_.issued();
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(KeyIdOf(s.authorization), "ST$" + issued.back().token);
    absl::StatusOr<RSAPrivateKey> key = keys->PrivateRSAKey();
    ASSERT_TRUE(key.ok()) << key.status();
    EXPECT_EQ(RemovePemArmour(*key->PublicKeyPEM()), issued.back().public_key);
    EXPECT_TRUE(
        sdk::fakes::VerifiesSignature(*key, s.signing_string, SignatureOf(s.authorization)));
  };

  check_signed_with_latest(SignRequest(keys, "POST", clock_));
  EXPECT_EQ(service_.issued().size(), 1u);
  check_signed_with_latest(SignRequest(keys, "GET", clock_));
  clock_.Advance(kTokenWithoutExpiryLifetime - std::chrono::seconds(1));
  check_signed_with_latest(SignRequest(keys, "GET", clock_));
  EXPECT_EQ(service_.issued().size(), 1u);

  clock_.Advance(std::chrono::seconds(1));
  check_signed_with_latest(SignRequest(keys, "GET", clock_));
  EXPECT_EQ(service_.issued().size(), 2u);
  check_signed_with_latest(SignRequest(keys, "POST", clock_));
  EXPECT_EQ(service_.issued().size(), 2u);
}

// A metadata transport that answers nothing until the test releases it.
class SilentMetadata final : public HTTPRequestDispatcher {
 public:
  absl::StatusOr<HttpResponse> Do(HttpRequest&) override {
    entered.Close();
    release.Wait();
    return TransportError(TransportErrorKind::kCanceled, "released by the test");
  }
  base::Signal entered;
  base::Signal release;
};

TEST_F(InstancePrincipalTest, AHungMetadataReadHoldsUpNoOtherCreation) {
  auto silent = std::make_shared<SilentMetadata>();
  InstancePrincipalOptions hung = Options();
  hung.metadata_dispatcher = silent;
  std::thread stuck([&] {
    auto provider = CreateInstancePrincipalConfigurationProvider("", hung);
    EXPECT_FALSE(provider.ok());
  });
  silent->entered.Wait();

  auto other = std::async(std::launch::async, [&] { return Create(); });
  // Generous: only a creation that waits for the hung one takes this long.
  bool finished = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  silent->release.Close();
  stuck.join();
  ASSERT_TRUE(finished) << "a creation waited for another creation's metadata read";
  absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>> provider = other.get();
  EXPECT_TRUE(provider.ok()) << provider.status();
}

TEST_F(InstancePrincipalTest, TheMetadataTransportGivesUpAReadThatNeverAnswers) {
  // A listener that never accepts: the connection is made, and no answer ever comes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = Cat("127.0.0.1:", ntohs(addr.sin_port));

  InstancePrincipalOptions options = Options();
  options.metadata_dispatcher = nullptr;  // the default transport, with a short limit
  options.metadata_address = address;
  options.metadata_timeout = std::chrono::milliseconds(200);
  auto creation = std::async(std::launch::async, [&] {
    return CreateInstancePrincipalConfigurationProvider("", options);
  });
  bool finished = creation.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  close(listener);  // resets the waiting connection should the read not have been given up
  ASSERT_TRUE(finished) << "the metadata read was not given up";
  absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>> provider = creation.get();
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(Msg(provider.status()),
              StartsWith(Cat("failed to create a new key provider for instance principal: failed "
                             "to get the region name from http://",
                             address, "/zvk/v2/instance/region: ")));
  EXPECT_EQ(GetTransportErrorKind(provider.status()), TransportErrorKind::kTimeout)
      << provider.status();
}

}  // namespace
}  // namespace tolvex::sdk::auth
