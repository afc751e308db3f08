#include "plugins/tolvex/agent_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/common/clients/testing/fake_metadata.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/strings.h"
#include "testing_util/log_capture.h"

namespace tolvex::plugin {
namespace {

using clients::fakes::FakeMetadata;
using sdk::auth::fakes::FakeIdentityService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AgentClientsTest : public ::testing::Test {
 protected:
  AgentClientsTest() { identity_.SetRegion("us-phoenix-1"); }

  AgentClientsOptions Options() {
    AgentClientsOptions options;
    clients::FactoryOptions& f = options.factory;
    f.metadata.metadata_address = clients::fakes::kMetadataAddress;
    f.metadata.dispatcher = metadata_.transport();
    f.runtime = std::make_shared<const base::Runtime>(clock_, sleeper_,
                                                      std::make_shared<base::StdRandom>());
    f.principal =
        sdk::auth::fakes::FakeServiceOptions(identity_, clock_, *tables_, sleeper_, sdkLog_);
    f.principal.log = nullptr;
    f.command_client.region_tables = tables_.get();
    f.object_storage.region_tables = tables_.get();
    f.region_tables = tables_.get();
    f.ca_cache = &cache_;
    return options;
  }

  // The URLs of the federation calls from the `from`-th on.
  std::vector<std::string> FederationUrls(size_t from = 0) const {
    std::vector<std::string> urls;
    const std::vector<sdk::RecordedRequest> requests = identity_.federation()->Requests();
    for (size_t i = from; i < requests.size(); ++i) urls.push_back(requests[i].url);
    return urls;
  }

  testing_util::LogCapture log_;
  base::FakeClock clock_;
  clients::MetadataCACache cache_{clock_};
  FakeMetadata metadata_;
  FakeIdentityService identity_{clock_};
  std::unique_ptr<sdk::RegionTables> tables_ = sdk::auth::fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  // The federation client's lines of the SDK log, every level.
  std::shared_ptr<sdk::SdkLogger> sdkLog_ = sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kVerbose);
};

// The process environment's value of a variable (nullopt: unset).
std::optional<std::string> Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST_F(AgentClientsTest, MetadataClientIsCachedOnlyOnceTheDocumentIsRead) {
  metadata_.SetInstanceStatus(500);
  AgentClients clients(Options());
  auto failed = clients.getMetadataClient();
  ASSERT_FALSE(failed.ok());
  // The getter's own line, after the metadata client's lines about its two reads.
  ASSERT_FALSE(log_.Messages().empty());
  EXPECT_EQ(log_.Messages().back(), failed.status().message());
  EXPECT_EQ(clients.fallbackIasHost(), "");

  metadata_.SetInstanceStatus(200);
  auto first = clients.getMetadataClient();
  ASSERT_TRUE(first.ok()) << first.status();
  auto second = clients.getMetadataClient();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(clients.fallbackIasHost(), "https://iaas.us-phoenix-1.zembracloud.example");
  // Two failed reads (v2 and v1), then one.
  EXPECT_EQ(metadata_.transport()->Requests().size(), 3u);
  // Outside the special region the federation host is left to the providers.
  EXPECT_THAT(log_.Containing("Setting "), IsEmpty());
}

TEST_F(AgentClientsTest, FallbackHostFollowsTheIaasOverride) {
  AgentClientsOptions options = Options();
  options.factory.endpoint_overrides["iaas"] = "https://127.0.0.1:7001/";
  AgentClients clients(options);
  ASSERT_TRUE(clients.getMetadataClient().ok());
  EXPECT_EQ(clients.fallbackIasHost(), "https://127.0.0.1:7001");
}

TEST_F(AgentClientsTest, SpecialRegionFederationHostReachesTheFirstProvider) {
  struct Case {
    const char* name;
    sdk::EndpointOverrides overrides;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"fixed host", {}, std::string(sdk::SpecialRegionFixedHosts().auth)},
           {"auth override", {{"auth", "https://127.0.0.1:7003"}}, "https://127.0.0.1:7003"},
       }) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    metadata_.SetRegion("us-seattle-1", "zr1");
    const size_t federationsBefore = identity_.federation()->Requests().size();
    const std::optional<std::string> envBefore = Getenv(sdk::auth::kAuthClientRegionUrlEnvVar);
    AgentClientsOptions options = Options();
    options.factory.endpoint_overrides = c.overrides;
    AgentClients clients(options);

    auto poller = clients.getCommandPollClient();
    ASSERT_TRUE(poller.ok()) << poller.status();
    // The provider's very first federation went to the special region's host (the fake
    // service's own "auth" override would have taken it elsewhere).
    EXPECT_THAT(FederationUrls(federationsBefore), ElementsAre(c.expected + "/v1/x509"));
    // Handed over as a value: the process environment, read by other threads, is untouched.
    EXPECT_EQ(Getenv(sdk::auth::kAuthClientRegionUrlEnvVar), envBefore);
    EXPECT_THAT(log.Containing("Setting "),
                ElementsAre("Setting ZRI_SDK_AUTH_CLIENT_REGION_URL= " + c.expected));
    EXPECT_EQ((*poller)->Host(), sdk::SpecialRegionFixedHosts().command_service);
    // The fallback host stays region-derived.
    EXPECT_EQ(clients.fallbackIasHost(), "https://iaas.us-seattle-1.zembracloud.example");
  }
}

TEST_F(AgentClientsTest, SpecialRegionHostServesEveryLaterProvider) {
  metadata_.SetRegion("sea", "zr1");
  AgentClients clients(Options());
  ASSERT_TRUE(clients.getMetadataClient().ok());
  const std::string federation = std::string(sdk::SpecialRegionFixedHosts().auth) + "/v1/x509";

  ASSERT_TRUE(clients.getObjectStorageClient().ok());
  ASSERT_TRUE(clients.getCommandInternalClient().ok());
  // Replacements after the CA cache expired come with new providers, which federate there too.
  clock_.Advance(std::chrono::minutes(61));
  ASSERT_TRUE(clients.getCommandInternalClient().ok());
  EXPECT_THAT(FederationUrls(), ElementsAre(federation, federation, federation));
}

// Documents that carry secrets and do not decode: the failure is logged and returned on the
// way up, but neither the main log, nor the SDK log, nor the error quotes the document.
TEST_F(AgentClientsTest, BrokenSecretDocumentsAreNeverQuoted) {
  const std::string secret = "c2VjcmV0LWtleS1tYXRlcmlhbC10aGF0LW11c3Qtbm90LWJlLWxvZ2dlZA";
  const std::string pemHead = "-----BEGIN RSA PRIVATE KEY-----\\n";
  struct Case {
    const char* name;
    std::function<void(AgentClientsOptions&)> plant;
    std::string failure;  // a line of the main log that shows the broken document was read
  };
  const std::vector<Case> cases = {
      {"identity document cut inside key.pem",
       [&](AgentClientsOptions& options) {
         // A realm whose roots come from the identity document.
         metadata_.SetRegion("us-phoenix-1", "zr5");
         auto broken = std::make_shared<sdk::FakeTransport>();
         broken->SetHandler([this, body = R"({"cert.pem":"c","key.pem":")" + pemHead + secret](
                                sdk::HttpRequest& request) -> absl::StatusOr<sdk::HttpResponse> {
           if (request.url.path == clients::fakes::kIdentityPath) {
             return sdk::FakeTransport::Response(200, body);
           }
           return metadata_.transport()->Do(request);
         });
         options.factory.metadata.dispatcher = broken;
       },
       "failed to decode the identity metadata: parse error"},
      {"federation answer cut inside the token",
       [&](AgentClientsOptions&) {
         identity_.federation()->Push(
             sdk::FakeTransport::Response(200, R"({"token": "eyJhbGciOiJSUzI1NiJ9.)" + secret,
                                          {{"Content-Type", "application/json"}}));
       },
       "failed to unmarshal the response: parse error"},
      {"leaf key body that is no key",
       [&](AgentClientsOptions&) {
         identity_.OverrideMetadata(
             "/zvk/v2/identity/key.pem", 200,
             "-----BEGIN RSA PRIVATE KEY-----\n" + secret + "\n-----END RSA PRIVATE KEY-----\n");
       },
       "failed to parse the new private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    AgentClientsOptions options = Options();
    c.plant(options);
    AgentClients clients(options);
    absl::Status error = clients.getCommandPollClient().status();

    const std::string shown = log.Text() + std::string(sdk::Msg(error));
    EXPECT_NE(shown.find(c.failure), std::string::npos) << shown;
    EXPECT_EQ(shown.find(secret.substr(0, 16)), std::string::npos) << shown;
    for (const std::string& line : sdkLog_->Captured()) {
      EXPECT_EQ(line.find(secret.substr(0, 16)), std::string::npos) << line;
    }
  }
}

TEST_F(AgentClientsTest, ClientsAreReplacedOnceTheCACacheHasExpired) {
  AgentClients clients(Options());
  auto first = clients.getCommandPollClient();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ((*first)->Host(), "https://instance-agent.us-phoenix-1.zri.zembracloud.example");
  EXPECT_EQ(identity_.issued().size(), 1u);

  clock_.Advance(std::chrono::minutes(59));
  auto reused = clients.getCommandPollClient();
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->get(), first->get());
  EXPECT_EQ(identity_.issued().size(), 1u);

  clock_.Advance(std::chrono::minutes(2));
  auto replaced = clients.getCommandPollClient();
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced->get(), first->get());
  // The replacement came with a new provider, which federated anew.
  EXPECT_EQ(identity_.issued().size(), 2u);
}

TEST_F(AgentClientsTest, ConcurrentFirstCallsLeaveOneClientCached) {
  AgentClients clients(Options());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<instanceagent::ComputeInstanceAgentPollerClient*> got;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto client = clients.getCommandPollClient();
      ASSERT_TRUE(client.ok()) << client.status();
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(client->get());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 4u);
  auto cached = clients.getCommandPollClient();
  ASSERT_TRUE(cached.ok());
  // Whichever creation finished last is the one every later call gets.
  EXPECT_NE(std::find(got.begin(), got.end(), cached->get()), got.end());
  EXPECT_EQ(clients.getCommandPollClient()->get(), cached->get());
}

TEST_F(AgentClientsTest, FailedReplacementKeepsTheCachedClient) {
  AgentClients clients(Options());
  auto first = clients.getCommandInternalClient();
  ASSERT_TRUE(first.ok()) << first.status();

  clock_.Advance(std::chrono::minutes(61));
  identity_.federation()->Push(sdk::FakeTransport::Response(401, "{}"));
  auto failed = clients.getCommandInternalClient();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(log_.Containing("failed to create command client").size(), 1u);

  // The failed attempt refreshed the CA cache (its provider fetched the roots), so the cached
  // client is handed out again.
  auto kept = clients.getCommandInternalClient();
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_EQ(kept->get(), first->get());
}

TEST_F(AgentClientsTest, WithoutMetadataCommandClientsAreMadeButObjectStorageIsNot) {
  metadata_.SetInstanceStatus(503);
  AgentClients clients(Options());
  auto poller = clients.getCommandPollClient();
  ASSERT_TRUE(poller.ok()) << poller.status();
  EXPECT_EQ((*poller)->Host(), "https://instance-agent.us-phoenix-1.zri.zembracloud.example");
  auto internal = clients.getCommandInternalClient();
  ASSERT_TRUE(internal.ok()) << internal.status();

  auto storage = clients.getObjectStorageClient();
  ASSERT_FALSE(storage.ok());
  EXPECT_EQ(storage.status().message(), "instance metadata c is null");
  EXPECT_EQ(log_.Containing("failed to create object storage client").size(), 1u);
}

TEST(AgentClientsOptionsTest, InstallationSettingsReachEveryPart) {
  CommandConfig config;
  config.MetadataAddress = "127.0.0.1:4100";
  config.EndpointOverrides = {{"instance-agent", "https://127.0.0.1:4101"},
                              {"auth", "https://127.0.0.1:4102"}};
  config.TrustedCAFile = "/etc/cloud-ca.pem";
  config.SleepScale = 0.25;
  Options flags;
  flags.metadata_config = "/etc/metadata.json";
  flags.zri_config = "/etc/zri.cfg";
  // The runtime the process entry makes from this configuration.
  const std::shared_ptr<const base::Runtime> runtime = base::Runtime::Real(config.getSleepScale());

  AgentClientsOptions options = AgentClientsOptionsFor(config, flags, runtime);
  const clients::FactoryOptions& f = options.factory;
  EXPECT_EQ(f.zri_config, "/etc/zri.cfg");
  EXPECT_FALSE(f.dev);
  EXPECT_EQ(f.trusted_ca_file, "/etc/cloud-ca.pem");
  EXPECT_EQ(f.endpoint_overrides.at("instance-agent"), "https://127.0.0.1:4101");
  EXPECT_EQ(f.metadata.metadata_address, "127.0.0.1:4100");
  EXPECT_EQ(f.metadata.metadata_file, "/etc/metadata.json");
  EXPECT_EQ(f.principal.metadata_address, "127.0.0.1:4100");
  EXPECT_EQ(f.principal.endpoint_overrides.at("auth"), "https://127.0.0.1:4102");
  EXPECT_THAT(f.principal.trusted_ca_files, ElementsAre("/etc/cloud-ca.pem"));
  EXPECT_EQ(f.runtime, runtime);
  // The factory gives every client the runtime's clock and its sleeper, scaled by sleepScale.
  clients::ClientFactory factory(f);
  const clients::FactoryOptions& applied = factory.options();
  auto* sleeper = dynamic_cast<base::ClockSleeper*>(applied.command_client.sleeper.get());
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(sleeper->scale(), 0.25);
  EXPECT_EQ(applied.principal.sleeper, runtime->shared_sleeper());
  EXPECT_EQ(applied.object_storage.sleeper, runtime->shared_sleeper());
  EXPECT_EQ(applied.principal.clock, &runtime->clock());
  EXPECT_EQ(applied.command_client.clock, &runtime->clock());
  EXPECT_EQ(applied.object_storage.clock, &runtime->clock());
  EXPECT_EQ(applied.metadata.clock, &runtime->clock());
}

}  // namespace
}  // namespace tolvex::plugin
