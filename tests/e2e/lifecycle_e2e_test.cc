// The agent's life as the service manager sees it: a SIGTERM at any moment of the start-up ends
// the process cleanly, what the agent writes under its state root is private to its user
// whatever the umask it was started with, and the SDK log is set up by the start itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/common/http.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LifecycleE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("lifecycle_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
  }
  void TearDown() override {
    e2e::ExpireCommands(*cloud_, submitted_);
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  std::unique_ptr<e2e::AgentProcess> StartAgent(const e2e::AgentStartOptions& options = {}) {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent =
        e2e::AgentProcess::Start(*home_, options);
    EXPECT_TRUE(agent.ok()) << agent.status();
    return agent.ok() ? *std::move(agent) : nullptr;
  }

  std::optional<e2e::AgentHome> home_;
  std::vector<std::string> submitted_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether process `pid` blocks SIGTERM (its "SigBlk" mask in /proc).
bool BlocksSigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (uint64_t{1} << (SIGTERM - 1))) != 0;
  }
  return false;
}

TEST_F(LifecycleE2ETest, ASigtermAtAnyMomentOfTheStartEndsTheAgentCleanly) {
  // From at once to well into the first poll: signal handling, store opening, job start-up and
  // a poll in flight are each hit by some of the runs. The runs go in a few lanes side by side,
  // each lane with an installation of its own, so that the whole stays short.
  constexpr int kRuns = 20;
  constexpr int kLanes = 4;
  constexpr auto kStep = std::chrono::milliseconds(75);
  std::vector<e2e::AgentHome> homes;
  for (int lane = 0; lane < kLanes; ++lane) {
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("lifecycle_e2e_lane_");
    ASSERT_TRUE(home.ok()) << home.status();
    homes.push_back(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    ASSERT_TRUE(homes.back().WriteConfig(*cloud_, options).ok());
  }
  auto runLane = [&](const e2e::AgentHome& home, int lane) {
    for (int i = lane; i < kRuns; i += kLanes) {
      SCOPED_TRACE("SIGTERM after " + std::to_string(i * kStep.count()) + " ms in " + home.dir());
      absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(home);
      ASSERT_TRUE(agent.ok()) << agent.status();
      const pid_t pid = (*agent)->pid();
      // "At once" is from the first thing main does, blocking the stop signals: before that the
      // kernel's default action ends any process.
      ASSERT_TRUE(e2e::PollUntil([pid] { return BlocksSigterm(pid); }, std::chrono::seconds(20)))
          << ReadText("/proc/" + std::to_string(pid) + "/status") << ReadText(home.output_path())
          << home.Log();
      std::this_thread::sleep_for(i * kStep);
      const int status = (*agent)->Terminate();
      EXPECT_EQ(status, 0) << home.Log();
      EXPECT_EQ((*agent)->survivors(), 0);
      if (status != 0) return;
    }
  };
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back(runLane, std::cref(homes[lane]), lane);
  }
  for (std::thread& t : lanes) t.join();
  if (!HasFailure()) {
    for (const e2e::AgentHome& home : homes) home.Remove();
  }
}

TEST_F(LifecycleE2ETest, WhatTheAgentWritesIsPrivateWhateverTheUmask) {
  json body = {{"text", "echo private\n"}, {"timeoutSeconds", 120}};
  json view = e2e::ExpectAdmin(*cloud_, "POST", "/commands", &body);
  ASSERT_TRUE(view.contains("id")) << view.dump();
  const std::string id = view["id"].get<std::string>();
  submitted_.push_back(id);

  e2e::AgentStartOptions open;
  open.umask = 0;
  std::unique_ptr<e2e::AgentProcess> agent = StartAgent(open);
  ASSERT_NE(agent, nullptr);
  json done = e2e::ExpectCommand(*cloud_, id, {{"state", "terminal"}}, home_->Log());
  EXPECT_EQ(agent->Terminate(), 0) << home_->Log();
  EXPECT_EQ(done["lifecycleState"], "SUCCEEDED") << done.dump();

  // Scripts and the pre-authenticated URLs in content records must not be readable, let alone
  // replaceable, by other users; the working and content trees not even by the group.
  const fs::path root = home_->state_root();
  const std::vector<fs::path> ownerOnly = {root / "commands" / "wd", root / "commands" / "content"};
  ASSERT_TRUE(fs::exists(root / "commands" / "wd" / id / "script.sh"));
  std::vector<fs::path> entries = {root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  for (const fs::path& path : entries) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const mode_t mode = st.st_mode & 07777;
    EXPECT_EQ(mode & 0007, 0u) << path << " mode " << std::oct << mode;
    for (const fs::path& tree : ownerOnly) {
      if (path.string().starts_with(tree.string())) {
        EXPECT_EQ(mode & 0077, 0u) << path << " mode " << std::oct << mode;
      }
    }
  }
}

// The SDK log named by the environment is opened by the start, before anything else runs: a
// file that cannot be opened ends the start with its reason; one that can is created with
// permission bits 0644 whatever the umask.
TEST_F(LifecycleE2ETest, SdkLogFileIsSetUpAtStart) {
  struct Case {
    const char* name;
    std::string file;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"unopenable", home_->dir() + "/missing/dir/sdk.log", false},
      {"new file", home_->dir() + "/sdk.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::AgentStartOptions options;
    options.umask = 077;
    options.environment = {
        {"ZRI_SDK_DEBUG", "d"}, {"ZRI_SDK_LOG_OUTPUT_MODE", "file"}, {"ZRI_SDK_LOG_FILE", c.file}};
    std::unique_ptr<e2e::AgentProcess> agent = StartAgent(options);
    ASSERT_NE(agent, nullptr);
    if (!c.opens) {
      const std::optional<int> status = agent->WaitExit(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value()) << "the agent kept running";
      EXPECT_EQ(*status, 1);
      const std::string output = ReadText(home_->output_path());
      EXPECT_THAT(output, ::testing::HasSubstr("VERBOSE "));
      EXPECT_THAT(output, ::testing::HasSubstr("cannot start: the SDK log cannot be set up: open " +
                                               c.file + ": no such file or directory"));
      // It never got as far as its own log.
      EXPECT_FALSE(fs::exists(home_->log_path()));
      continue;
    }
    ASSERT_TRUE(e2e::PollUntil(
        [&] { return ReadText(c.file).find("logger level set to:  2") != std::string::npos; },
        std::chrono::seconds(20)))
        << ReadText(home_->output_path());
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(agent->Terminate(), 0) << home_->Log();
  }
}

}  // namespace
}  // namespace tolvex
