// Fast polling end to end: the tolvex binary in cli mode against the local cloud double, whose
// metadata service shows the fast-poll flag and whose polls carry fastPollingInfo. The local
// cloud records when the agent polled and how many commands it had running at once. The agent
// runs with a configured period of 10 seconds and one worker, so that fast polling (5 seconds,
// up to 3 commands at once) and its end are told apart by the records alone. The watcher reads
// the flag every 10 seconds, so each switch takes effect within about 10 seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kConfiguredPeriodSeconds = 10;
constexpr int kFastPeriodSeconds = 5;
constexpr int kMaxParallel = 3;
// A poll interval at most this long is a fast one; at least this long, a configured one. Runs
// are planned start to start (with a gap of at least 5 s after a run), and the agent's jitter
// is scaled down to milliseconds.
constexpr int64_t kFastIntervalAtMostMs = 7500;
constexpr int64_t kConfiguredIntervalAtLeastMs = 9000;

class FastPollE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("fastpoll_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.pollCommandInterval = std::to_string(kConfiguredPeriodSeconds) + "s";
    options.commandExecutionMaxWorkers = 1;
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
  }
  void TearDown() override {
    if (agent_) {
      // Scripts still waiting for their release end with the agent's process group.
      agent_->Kill();
      agent_.reset();
    }
    e2e::ExpireCommands(*cloud_, submitted_);
    json off = {{"flag", "off"}, {"info", nullptr}};
    cloud_->Admin("POST", "/fast-poll", &off).IgnoreError();
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  void FastPoll(const json& body) { Admin("POST", "/fast-poll", &body); }
  std::string Submit(const std::string& script) {
    json body = {{"text", script}, {"timeoutSeconds", 120}};
    json view = Admin("POST", "/commands", &body);
    if (!view.contains("id")) {
      ADD_FAILURE() << "submit refused";
      return "";
    }
    submitted_.push_back(view["id"].get<std::string>());
    return submitted_.back();
  }
  int64_t LastSeq() { return e2e::ExpectLastSeq(*cloud_); }
  // Waits until the agent has read the fast-poll flag `count` times since `since`.
  void AwaitFlagReads(int64_t since, int count) {
    e2e::ExpectRequests(*cloud_, "service=imds&op=fastPoll&since=" + std::to_string(since), count);
  }
  json Activity() { return Admin("GET", "/activity"); }
  // Start times (ms) of the polls the local cloud has recorded since `sinceSeq`.
  std::vector<int64_t> PollStarts(int64_t sinceSeq) {
    std::vector<int64_t> starts;
    const json activity = Activity();
    for (const json& poll : activity["polls"]) {
      if (poll["seq"].get<int64_t>() > sinceSeq) starts.push_back(poll["startMs"].get<int64_t>());
    }
    return starts;
  }
  // A script that waits (at most a minute) for the release file.
  std::string AwaitRelease() const {
    const std::string release = home_->dir() + "/release";
    return "for i in $(seq 600); do [ -e " + release + " ] && break; sleep 0.1; done\n";
  }
  void Release() const { std::ofstream(home_->dir() + "/release") << "go\n"; }

  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::vector<std::string> submitted_;
};

TEST_F(FastPollE2ETest, FlagOnPollsFastAndRunsMoreAtOnceFlagOffRestores) {
  // The parameters reach the agent with its first poll, before the flag goes on, so that
  // enabling uses them.
  FastPoll({{"flag", "off"},
            {"info",
             {{"fastPollingIntervalSeconds", kFastPeriodSeconds},
              {"fastPollingNoCommandsTimeoutSeconds", 600},
              {"maxParallelCommandsAllowed", kMaxParallel}}}});
  const int64_t startSeq = LastSeq();
  absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
  ASSERT_TRUE(agent.ok()) << agent.status();
  agent_ = *std::move(agent);
  AwaitFlagReads(startSeq, 1);
  e2e::ExpectRequests(*cloud_, "op=poll&status=200&since=" + std::to_string(startSeq), 1);

  // --- on: the watcher's next read enables fast polling ---
  const int64_t onSeq = LastSeq();
  FastPoll({{"flag", "on"}});
  AwaitFlagReads(onSeq, 1);
  const int64_t enabledSeq = LastSeq();
  std::vector<std::string> held;
  for (int i = 0; i < kMaxParallel + 2; ++i) held.push_back(Submit(AwaitRelease()));

  // Three run at once (one worker outside fast polling), and no more.
  ASSERT_TRUE(e2e::PollUntil([&] { return Activity()["inProgress"] == kMaxParallel; }, 30s))
      << Activity().dump() << "\n"
      << home_->Log();
  // Fast polls while they run; a fourth would have started by now if anything allowed it.
  e2e::ExpectRequests(*cloud_, "op=poll&since=" + std::to_string(enabledSeq), 3);
  EXPECT_EQ(Activity()["maxInProgress"], kMaxParallel);
  const std::vector<int64_t> fast = PollStarts(enabledSeq);
  ASSERT_GE(fast.size(), 3u);
  for (size_t i = 1; i < fast.size(); ++i) {
    EXPECT_LE(fast[i] - fast[i - 1], kFastIntervalAtMostMs) << "interval " << i;
  }
  Release();
  for (const std::string& id : held) {
    e2e::ExpectCommand(*cloud_, id, {{"state", "SUCCEEDED"}}, home_->Log());
  }
  EXPECT_EQ(Activity()["maxInProgress"], kMaxParallel);

  // --- off: the configured period and worker count come back ---
  const int64_t offSeq = LastSeq();
  FastPoll({{"flag", "off"}});
  AwaitFlagReads(offSeq, 1);
  // Cleared before the mark: a poll logged between the two would count in the request log
  // below but be missing from the cleared activity.
  Admin("DELETE", "/activity");
  const int64_t disabledSeq = LastSeq();
  const std::vector<std::string> after = {Submit("sleep 1"), Submit("sleep 1")};
  for (const std::string& id : after) {
    e2e::ExpectCommand(*cloud_, id, {{"state", "SUCCEEDED"}}, home_->Log());
  }
  EXPECT_EQ(Activity()["maxInProgress"], 1) << "one worker again";
  // The wait planned before the switch may still be a fast one; the next is the configured one.
  e2e::ExpectRequests(*cloud_, "op=poll&since=" + std::to_string(disabledSeq), 3);
  const std::vector<int64_t> slow = PollStarts(disabledSeq);
  ASSERT_GE(slow.size(), 3u);
  EXPECT_GE(slow.back() - slow[slow.size() - 2], kConfiguredIntervalAtLeastMs);

  EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
  agent_.reset();
}

}  // namespace
}  // namespace tolvex
