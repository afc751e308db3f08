/*
 * Tests GetGenericConfigurationProvider against a fake identity service. Each case writes a
 * profile into a temporary directory, builds a file provider over it, and checks whether the
 * result is a new instance principal provider or the same object that was passed in. Requests
 * recorded by the fake metadata service show whether an instance principal was actually built,
 * since building one reads the region and certificates from it.
 */
#include "sdk/common/auth/generic_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sdk/common/auth/instance_principal.h"
#include "sdk/common/auth/testing/fake_identity_service.h"
#include "sdk/common/config_providers.h"
#include "sdk/common/strings.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk::auth {
namespace {

namespace fs = std::filesystem;
using fakes::FakeIdentityService;
using fakes::kFakeTenancy;

class GenericProviderTest : public ::testing::Test {
 protected:
  InstancePrincipalOptions Options() {
    return fakes::FakeServiceOptions(service_, clock_, *tables_, sleeper_, logger_);
  }
  // A file provider over a profile with `lines`.
  std::shared_ptr<ConfigurationProvider> FileProvider(const std::string& lines) {
    // Each call rewrites the profile and also writes the obo file; the delegation test expects
    // "~/obo" in a profile to resolve to this file through the directory lambda below.
    std::ofstream(dir_ / "config") << "[DEFAULT]\n" << lines;
    std::ofstream(dir_ / "obo") << "obo-token";
    return std::make_shared<FileConfigurationProvider>(
        (dir_ / "config").string(), "", "DEFAULT",
        ConfigProviderOptions{[this] { return dir_.string(); }, logger_});
  }

  testing_util::TempDir tmp_{"tolvex-generic"};
  fs::path dir_ = tmp_.path();
  base::FakeClock clock_;
  FakeIdentityService service_{clock_};
  std::unique_ptr<RegionTables> tables_ = fakes::HermeticRegionTables();
  std::shared_ptr<base::RecordingSleeper> sleeper_ = std::make_shared<base::RecordingSleeper>();
  std::shared_ptr<SdkLogger> logger_ = SdkLogger::Capturing(SdkLogLevel::kDebug);
};

TEST_F(GenericProviderTest, InstancePrincipalFromTheFile) {
  auto generic = GetGenericConfigurationProvider(
      FileProvider("authentication_type=instance_principal\n"), Options());
  ASSERT_TRUE(generic.ok()) << generic.status();
  auto* ip = dynamic_cast<InstancePrincipalConfigurationProvider*>(generic->get());
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(*ip->TenancyZRID(), kFakeTenancy);
  // The plain instance principal carries no AuthConfig, so AuthType() reports this message.
  EXPECT_EQ(Msg(ip->AuthType().status()), "unsupported, keep the interface");
  EXPECT_FALSE(service_.metadata()->Requests().empty());  // built from the metadata service
}

TEST_F(GenericProviderTest, DelegationTokenFromTheFile) {
  auto generic = GetGenericConfigurationProvider(
      FileProvider("authentication_type=instance_principal\ndelegation_token_file=~/obo\n"),
      Options());
  ASSERT_TRUE(generic.ok()) << generic.status();
  ASSERT_NE(dynamic_cast<InstancePrincipalConfigurationProvider*>(generic->get()), nullptr);
  absl::StatusOr<AuthConfig> auth = (*generic)->AuthType();
  ASSERT_TRUE(auth.ok()) << auth.status();
  // A file with instance_principal plus a token file yields the delegation variant. Its own
  // AuthConfig says it is not from a file, so passing it back through the generic function would
  // keep it.
  EXPECT_EQ(auth->AuthType, "instance_principle_delegation_token");
  EXPECT_FALSE(auth->IsFromConfigFile);
  EXPECT_EQ(auth->OboToken, "obo-token");
}

TEST_F(GenericProviderTest, OtherProvidersStayAsTheyAre) {
  // A user principal, a delegation token file that cannot be read, and an environment provider:
  // each must come back as the identical object.
  const std::vector<std::pair<std::string, std::shared_ptr<ConfigurationProvider>>> cases = {
      {"user principal", FileProvider("user=u\n")},
      {"unreadable delegation token",
       FileProvider("authentication_type=instance_principal\ndelegation_token_file=~/none\n")},
      {"environment", std::make_shared<EnvironmentConfigurationProvider>("T", "")},
  };
  for (const auto& [name, provider] : cases) {
    auto generic = GetGenericConfigurationProvider(provider, Options());
    ASSERT_TRUE(generic.ok()) << name << ": " << generic.status();
    EXPECT_EQ(generic->get(), provider.get()) << name;
  }
  // None of these cases reached the metadata service.
  EXPECT_TRUE(service_.metadata()->Requests().empty());
  EXPECT_FALSE(GetGenericConfigurationProvider(nullptr, Options()).ok());
}

TEST_F(GenericProviderTest, MetadataFailureIsReturned) {
  // A 500 on the region read is not a 404, so no v1 fallback happens and creation fails with the
  // key provider context.
  service_.OverrideMetadata("/instance/region", 500, "down");
  auto generic = GetGenericConfigurationProvider(
      FileProvider("authentication_type=instance_principal\n"), Options());
  ASSERT_FALSE(generic.ok());
  EXPECT_TRUE(Msg(generic.status()).starts_with("failed to create a new key provider"))
      << generic.status();
}

}  // namespace
}  // namespace tolvex::sdk::auth
