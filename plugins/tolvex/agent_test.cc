#include "plugins/tolvex/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plugins/tolvex/plugin.h"
#include "plugins/tolvex/plugin_table.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    auto config = std::make_shared<CommandConfig>();
    config->StateRoot = (root_ / "state").string();
    config->PluginTmpDir = (root_ / "tmp").string();
    config->MetadataAddress = "127.0.0.1:9";
    config_ = config;
  }

  std::unique_ptr<Agent> NewAgent() {
    Options flags;
    flags.cli = true;
    return Agent::newAgent(
        {config_, flags,
         std::make_shared<const base::Runtime>(clock_, std::make_shared<base::ClockSleeper>(clock_),
                                               std::make_shared<base::StdRandom>())});
  }

  testing_util::TempDir dir_{"agent_test"};
  fs::path root_ = dir_.path();
  std::shared_ptr<const CommandConfig> config_;
  base::FakeClock clock_;
};

TEST(PluginStateTest, Texts) {
  EXPECT_EQ(PluginStateText(PluginState::kNotStarted), "notStarted");
  EXPECT_EQ(PluginStateText(PluginState::kRunning), "running");
  EXPECT_EQ(PluginStateText(PluginState::kStopped), "stopped");
  EXPECT_EQ(PluginStateText(PluginState::kExited), "exited");
  EXPECT_EQ(PluginStateText(PluginState::kUnknown), "unknown");
  EXPECT_EQ(PluginStateText(static_cast<PluginState>(7)), "unknown state: 7");
}

TEST_F(AgentTest, StatusBeforeStartIsNotStartedWithoutMessages) {
  auto agent = NewAgent();
  CommandPlugin plugin(*agent);
  auto status = plugin.Status();
  EXPECT_EQ(status.name, "tolvex");
  EXPECT_EQ(status.version, "1.44.0-5257");
  EXPECT_EQ(status.status, "notStarted");
  EXPECT_THAT(status.messages, IsEmpty());
  EXPECT_EQ(agent->commandStore(), nullptr);
}

TEST_F(AgentTest, SecondStartOpensNothingTwiceAndStopRunsOnce) {
  auto agent = NewAgent();
  CommandPlugin plugin(*agent);
  auto [ok, err] = plugin.Start();
  ASSERT_TRUE(ok) << err;
  store::CmdStore* opened = agent->commandStore();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(fs::exists(root_ / "state" / "db"));

  auto [ok2, err2] = plugin.Start();
  EXPECT_TRUE(ok2) << err2;
  EXPECT_EQ(agent->commandStore(), opened) << "a second start must not reopen the store";
  EXPECT_EQ(plugin.Status().status, "running");

  EXPECT_TRUE(plugin.Stop().first);
  EXPECT_TRUE(agent->stopping()->IsClosed());
  EXPECT_TRUE(agent->exited()->IsClosed());
  EXPECT_EQ(agent->commandStore(), nullptr);
  // Stopping does not change the reported state, and a later stop changes nothing.
  EXPECT_EQ(plugin.Status().status, "running");
  EXPECT_TRUE(plugin.Stop().first);
  EXPECT_TRUE(agent->workers().Submit({[] {}}).code() == absl::StatusCode::kFailedPrecondition ||
              !agent->workers().Submit({[] {}}).ok());
}

TEST_F(AgentTest, StopOfNeverStartedAgentClosesSignals) {
  auto agent = NewAgent();
  EXPECT_TRUE(agent->stop().ok());
  EXPECT_TRUE(agent->stopping()->IsClosed());
  EXPECT_TRUE(agent->exited()->IsClosed());
  EXPECT_EQ(agent->currentState(), PluginState::kNotStarted);
}

TEST_F(AgentTest, AccessErrorIsTheOnlyStatusMessageUntilCleared) {
  auto agent = NewAgent();
  CommandPlugin plugin(*agent);
  agent->setLastAccessError("please check the policy");
  EXPECT_THAT(plugin.Status().messages, ElementsAre("please check the policy"));
  agent->setLastAccessError(std::nullopt);
  EXPECT_THAT(plugin.Status().messages, IsEmpty());
}

TEST_F(AgentTest, ServiceEnvironmentReachesChildren) {
  const char* before = std::getenv("TMPDIR");
  std::string saved = before != nullptr ? before : "";
  std::string tmp = (root_ / "plugin-tmp").string();
  ASSERT_TRUE(SetServiceEnvironment(tmp).ok());
  EXPECT_EQ(std::getenv("TMPDIR"), tmp);
  EXPECT_STREQ(std::getenv(kHandshakeCookieKey), kHandshakeCookieValue);
  EXPECT_TRUE(fs::is_directory(tmp)) << "children need the temporary directory to exist";
  // A child process sees both.
  std::string cmd = "test \"$TMPDIR\" = " + tmp + " && test \"$" +
                    std::string(kHandshakeCookieKey) + "\" = " + kHandshakeCookieValue;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(AgentTest, StoreThatCannotOpenIsFatal) {
  auto config = std::make_shared<CommandConfig>(*config_);
  fs::create_directories(root_);
  // A file where the state root's directories should be makes the database unopenable.
  { std::ofstream(root_ / "state") << "x"; }
  config->StateRoot = (root_ / "state").string();
  config_ = config;
  auto agent = NewAgent();
  EXPECT_ANY_THROW(agent->start().IgnoreError());
}

}  // namespace
}  // namespace tolvex::plugin
