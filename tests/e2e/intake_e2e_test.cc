// The command intake end to end: the real agent (the tolvex binary in cli mode, and the agent
// object for its status) against the local cloud double, with the service clients that the
// client factory makes (instance principal, metadata roots, endpoint overrides, the local CA as
// trustedCAFile). Every wait polls the local cloud's state (or the agent's) up to a generous
// deadline; nothing depends on how fast things happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/runtime.h"
#include "plugins/tolvex/agent.h"
#include "plugins/tolvex/plugin.h"
#include "plugins/tolvex/poll.h"
#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class IntakeE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("intake_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
  }
  void TearDown() override {
    if (!home_) return;
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  // config.yml for the local cloud, polling every second (runs are still 5 seconds apart),
  // with one worker and no jitter.
  std::string WriteConfig() {
    absl::StatusOr<std::string> path = home_->WriteConfig(*cloud_);
    EXPECT_TRUE(path.ok()) << path.status();
    return path.value_or("");
  }

  nlohmann::json Admin(std::string_view method, const std::string& path,
                       const nlohmann::json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  std::string Submit(const std::string& script) {
    nlohmann::json body = {{"text", script}};
    return Admin("POST", "/commands", &body)["id"].get<std::string>();
  }
  nlohmann::json Command(const std::string& id) {
    return Admin("GET", "/commands/" + sdk::PathEscape(id));
  }
  // Waits (in the local cloud) for the command's conditions; the command's view.
  nlohmann::json Wait(const std::string& id, const e2e::LocalCloud::Conditions& conditions) {
    return e2e::ExpectCommand(*cloud_, id, conditions);
  }
  // Waits until `count` logged requests match `filter` (e.g. "op=poll&since=12").
  nlohmann::json WaitRequests(const std::string& filter, int count) {
    return e2e::ExpectRequests(*cloud_, filter, count);
  }
  // The sequence number of the latest logged request (0 when none).
  int64_t LastSeq() { return e2e::ExpectLastSeq(*cloud_); }
  std::string AgentLog() { return home_->Log(); }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::optional<e2e::AgentHome> home_;
};

TEST_F(IntakeE2ETest, CommandsAreAckedAndQueuedOnceAndSurviveARestart) {
  const std::string config = WriteConfig();
  const std::string output = home_->output_path();
  // With one worker, the first command holds it while the others wait in the queue.
  const std::vector<std::string> ids = {Submit("sleep 3; echo one"), Submit("echo two"),
                                        Submit("echo three"), Submit("echo four")};

  auto agent = e2e::AgentProcess::Start(config, output);
  ASSERT_TRUE(agent.ok()) << agent.status();
  for (const std::string& id : ids) Wait(id, {{"minAcks", "1"}});
  // The first command is running: its content has been fetched.
  WaitRequests("op=contentInfo", 1);
  // From now on the service lists every command again and again as if it were new.
  for (const std::string& id : ids) {
    nlohmann::json delivery = {{"deliveryState", "PENDING"}, {"keepListing", true}};
    Admin("POST", "/commands/" + sdk::PathEscape(id) + "/delivery", &delivery);
  }
  EXPECT_EQ((*agent)->Terminate(), 0) << AgentLog();

  // Stopping let the running command finish and report. Of the queued ones, at most the one
  // being handed to the worker as the stop came may have run too; the others never started.
  EXPECT_EQ(Command(ids[0])["lifecycleState"], "SUCCEEDED");
  size_t unstarted = 0;
  for (size_t i = 1; i < ids.size(); ++i) {
    nlohmann::json view = Command(ids[i]);
    if (view["contentFetches"] == 0) {
      EXPECT_TRUE(view["updates"].empty()) << view.dump();
      ++unstarted;
    }
  }
  EXPECT_GE(unstarted, 2u);

  // Started again, the agent finds those through its waiting queue; it keeps seeing all four
  // listed, and acknowledges and queues none of them again.
  const int64_t restartSeq = LastSeq();
  auto again = e2e::AgentProcess::Start(config, output);
  ASSERT_TRUE(again.ok()) << again.status();
  for (size_t i = 1; i < ids.size(); ++i) Wait(ids[i], {{"state", "terminal"}});
  WaitRequests("op=poll&status=200&since=" + std::to_string(restartSeq), 2);
  EXPECT_EQ((*again)->Terminate(), 0) << AgentLog();

  const std::string log = AgentLog();
  const std::vector<std::string> outputs = {"one\n", "two\n", "three\n", "four\n"};
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    nlohmann::json view = Command(ids[i]);
    ASSERT_EQ(view["acks"].size(), 1u) << view["acks"].dump();
    EXPECT_EQ(view["acks"][0]["isAckForCancel"], false);
    EXPECT_GE(view["timesListed"].get<int>(), 3);
    EXPECT_EQ(view["lifecycleState"], "SUCCEEDED");
    EXPECT_EQ(view["contentFetches"], 1);
    std::vector<nlohmann::json> finals;
    for (const auto& u : view["updates"]) {
      if (u["lifecycleState"] != "IN_PROGRESS") finals.push_back(u);
    }
    ASSERT_EQ(finals.size(), 1u) << view["updates"].dump();
    EXPECT_EQ(finals[0]["body"]["outputContent"]["text"], outputs[i]);
    EXPECT_EQ(Occurrences(log, "Submitted command " + ids[i] + " in waiting bucket"), 1u);
  }
  for (const std::string& id : ids) {
    nlohmann::json delivery = {{"deliveryState", "ACKED"}, {"keepListing", false}};
    Admin("POST", "/commands/" + sdk::PathEscape(id) + "/delivery", &delivery);
  }
}

// Status is only reachable through the host protocol, so the agent object is driven here
// directly, against the same cloud and with the same configuration.
TEST_F(IntakeE2ETest, StatusShowsThePermissionsHintUntilAPollSucceeds) {
  auto config = std::make_shared<plugin::CommandConfig>();
  ASSERT_TRUE(plugin::DecodeConfigFile(WriteConfig(), *config).ok());

  const int64_t since = LastSeq();
  nlohmann::json fault = {{"op", "poll"},
                          {"status", 404},
                          {"code", "NotAuthorizedOrNotFound"},
                          {"message", "Authorization failed or requested resource not found."},
                          {"times", 1}};
  Admin("POST", "/faults", &fault);

  std::unique_ptr<plugin::Agent> agent = plugin::Agent::newAgent(
      {config, plugin::Options{}, base::Runtime::Real(0.0)});  // no jitter or back-off waits
  plugin::CommandPlugin plugin(*agent);
  EXPECT_EQ(plugin.Status().status, "notStarted");
  EXPECT_THAT(plugin.Status().messages, IsEmpty());
  ASSERT_TRUE(plugin.Start().first);

  // Polls the agent's own state: the hint is set just after the refused poll's answer.
  auto awaitMessages = [&](bool wanted) {
    e2e::PollUntil([&] { return plugin.Status().messages.empty() != wanted; },
                   std::chrono::seconds(e2e::LocalCloud::kMaxWaitSeconds));
    return plugin.Status().messages;
  };

  WaitRequests("op=poll&status=404&since=" + std::to_string(since), 1);
  EXPECT_THAT(awaitMessages(true), ElementsAre(plugin::permissionsHint()));
  EXPECT_EQ(plugin.Status().status, "running");

  WaitRequests("op=poll&status=200&since=" + std::to_string(since), 1);
  EXPECT_THAT(awaitMessages(false), IsEmpty());

  EXPECT_TRUE(plugin.Stop().first);
}

}  // namespace
}  // namespace tolvex
