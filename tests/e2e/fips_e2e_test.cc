// The crypto self-check in the real agent: it passes at start with the success line in the log,
// a stripped copy passes as well (the symbols cannot be counted), and the agent's cloud
// connections, which keep to the same TLS settings, work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr char kPassed[] = "using the FIPS crypto build (OpenSSL 3) and FIPS-only TLS settings";

class FipsE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("fips_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    ASSERT_TRUE(home_->WriteConfig(*cloud_).ok());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "agent configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  // Runs `binary` (empty: the build's) until the check's verdict is in the log and the agent
  // has polled the command service, then stops it; the log.
  std::string RunUntilChecked(const std::string& binary) {
    absl::StatusOr<int64_t> since = cloud_->LastRequestSeq();
    EXPECT_TRUE(since.ok()) << since.status();
    e2e::AgentStartOptions options;
    options.binary = binary;
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent =
        e2e::AgentProcess::Start(*home_, options);
    EXPECT_TRUE(agent.ok()) << agent.status();
    if (!agent.ok()) return "";
    EXPECT_TRUE(e2e::PollUntil([&] { return home_->Log().find(kPassed) != std::string::npos; },
                               std::chrono::seconds(60)))
        << home_->Log();
    // The poll went over TLS with the agent's settings.
    absl::StatusOr<nlohmann::json> polls =
        cloud_->WaitRequests("op=poll&status=200&since=" + std::to_string(since.value_or(0)), 1);
    EXPECT_TRUE(polls.ok() && (*polls)["matched"].get<bool>()) << home_->Log();
    EXPECT_EQ((*agent)->Terminate(), 0) << home_->Log();
    return home_->Log();
  }

  std::optional<e2e::AgentHome> home_;
};

TEST_F(FipsE2ETest, TheAgentPassesTheCheckAtStart) {
  const std::string log = RunUntilChecked("");
  EXPECT_THAT(log, ContainsRegex("found [1-9][0-9]* BoringCrypto symbols"));
  EXPECT_THAT(log, HasSubstr("OpenSSL FIPS provider: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("not in FIPS mode")));
  // The check runs once the log file is open: its lines come after the file's first line.
  EXPECT_LT(log.find("logFilepath: "), log.find("BoringCrypto symbols"));
}

TEST_F(FipsE2ETest, AStrippedAgentPassesWithTheStrippedSymbolsMessage) {
  absl::StatusOr<std::string> binary = e2e::TolvexBinary();
  ASSERT_TRUE(binary.ok()) << binary.status();
  const std::string stripped = home_->dir() + "/tolvex-stripped";
  ASSERT_EQ(std::system(("strip -o '" + stripped + "' '" + *binary + "'").c_str()), 0);
  const std::string log = RunUntilChecked(stripped);
  // The agent names its program by its real path (the home may be reached through a link).
  std::error_code ec;
  const std::string real = std::filesystem::canonical(stripped, ec).string();
  EXPECT_THAT(log, HasSubstr("could not count BoringCrypto symbols in \"" + real +
                             "\": no symbol section. Likely the binary has been stripped of "
                             "symbols."));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("found ")));
}

}  // namespace
}  // namespace tolvex
