/*
 * Tests NewFactoryDeploymentClients over a real ClientFactory wired to a fake metadata service and
 * a fake identity service whose regions differ on purpose. The host of each client then shows
 * which region it was built for. One test gives a working metadata client. The other gives a
 * source that always fails and checks that every client call returns that error.
 */
#include "plugins/tolvex/deploy/deploy_clients.h"

#include <memory>
#include <string>

#include "agent/common/clients/testing/fake_metadata.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/common/auth/testing/fake_identity_service.h"

namespace tolvex::plugin {
namespace {

class FactoryDeploymentClientsTest : public ::testing::Test {
 protected:
  FactoryDeploymentClientsTest() {
    // Phoenix for the identity service and Denver for the instance, so a secrets host naming
    // Denver proves the metadata region was used.
    identity_.SetRegion("us-phoenix-1");
    metadata_.SetRegion("us-denver-1", "zr1");
    options_.metadata.metadata_address = clients::fakes::kMetadataAddress;
    options_.metadata.dispatcher = metadata_.transport();
    options_.runtime = std::make_shared<const base::Runtime>(clock_, sleeper_,
                                                             std::make_shared<base::StdRandom>());
    options_.principal = sdk::auth::fakes::FakeServiceOptions(
        identity_, clock_, *tables_, sleeper_, sdk::SdkLogger::Capturing(sdk::SdkLogLevel::kNone));
    options_.principal.log = nullptr;
    // The same hermetic tables serve the principal and the factory, so StringToRegion below
    // resolves through them.
    options_.region_tables = tables_.get();
    options_.ca_cache = &cache_;
  }

  // Declared first because cache_ and identity_ take it in their initializers, and members are
  // built in declaration order.
  base::FakeClock clock_;
  clients::MetadataCACache cache_{clock_};
  clients::fakes::FakeMetadata metadata_;
  sdk::auth::fakes::FakeIdentityService identity_{clock_};
  std::unique_ptr<sdk::RegionTables> tables_ = sdk::auth::fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  clients::FactoryOptions options_;
};

TEST_F(FactoryDeploymentClientsTest, ClientsComeFromTheFactoryWithTheMetadataClient) {
  clients::ClientFactory factory(options_);
  // The lambda captures this shared_ptr by value and returns the same metadata client on every
  // call.
  std::shared_ptr<instancemetadata::Client> md = factory.NewMetadataClient();
  std::shared_ptr<DeploymentClients> deployment =
      NewFactoryDeploymentClients(factory, [md] { return md; });

  auto secrets = deployment->newSecretsClient();
  ASSERT_TRUE(secrets.ok()) << secrets.status();
  // The instance's region (from its instance document), not the provider's.
  EXPECT_EQ((*secrets)->Host(), "https://secrets.vaults.us-denver-1.zri.zembracloud.example");

  // The short code "phx" maps to "us-phoenix-1" through the hermetic tables, and that region, not
  // the instance's, then names both artifact hosts.
  const sdk::Region region = deployment->StringToRegion("phx");
  EXPECT_EQ(region.str(), "us-phoenix-1");
  auto content = deployment->newGenericArtifactsContentClient(region);
  ASSERT_TRUE(content.ok()) << content.status();
  EXPECT_EQ((*content)->Host(), "https://generic.artifacts.us-phoenix-1.zri.zembracloud.example");
  auto artifacts = deployment->newArtifactsClient(region);
  ASSERT_TRUE(artifacts.ok()) << artifacts.status();
  EXPECT_EQ((*artifacts)->Host(), "https://artifacts.us-phoenix-1.zri.zembracloud.example");
}

TEST_F(FactoryDeploymentClientsTest, NoMetadataClientFailsEveryClient) {
  clients::ClientFactory factory(options_);
  std::shared_ptr<DeploymentClients> deployment = NewFactoryDeploymentClients(
      factory, []() -> absl::StatusOr<std::shared_ptr<instancemetadata::Client>> {
        return absl::UnavailableError("metadata service down");
      });
  const sdk::Region region("us-phoenix-1");
  EXPECT_EQ(deployment->newSecretsClient().status().message(), "metadata service down");
  EXPECT_EQ(deployment->newGenericArtifactsContentClient(region).status().message(),
            "metadata service down");
  EXPECT_EQ(deployment->newArtifactsClient(region).status().message(), "metadata service down");
  // Nothing was issued, so the failing source stopped each of the three calls before the factory
  // could ask the identity service for anything.
  EXPECT_TRUE(identity_.issued().empty());
}

}  // namespace
}  // namespace tolvex::plugin
