/*
 * Tests for Agent and CommandPlugin: status reporting, start and stop in any order, fatal store
 * errors, the environment passed to child processes, and a stop that races or overlaps running
 * work. The fixture points the state root and the temporary directory into a fresh temporary
 * directory. It builds each agent in CLI mode on a FakeClock, so `clock_.Waiters()` shows whether
 * any loop is still waiting on time. SilentServer holds a metadata connection open and silent, so
 * a job stays in progress until the test releases it.
 */
#include "plugins/tolvex/agent.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/tolvex/plugin.h"
#include "plugins/tolvex/plugin_table.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds one configuration per test; BreakStateRoot and individual tests replace `config_` with a
// changed copy before calling NewAgent, so set up the config first.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every configured path is derived from `root_`; an empty root would put state and tmp under
    // relative paths.
    ASSERT_FALSE(root_.empty());
    auto config = std::make_shared<CommandConfig>();
    config->StateRoot = (root_ / "state").string();
    config->PluginTmpDir = (root_ / "tmp").string();
    // A loopback address; the test that needs a real metadata service overrides it with the
    // SilentServer port.
    config->MetadataAddress = "127.0.0.1:9";
    config_ = config;
  }

  // Builds the runtime with `clock_` as both clock and sleeper, so every timed wait of the agent
  // goes through the fake clock.
  std::unique_ptr<Agent> NewAgent() {
    return NewAgentOn(std::make_shared<const base::Runtime>(
        clock_, std::make_shared<base::ClockSleeper>(clock_), std::make_shared<base::StdRandom>()));
  }
  std::unique_ptr<Agent> NewAgentOn(std::shared_ptr<const base::Runtime> runtime) {
    Options flags;
    // In CLI mode, pluginMain ends the process with status 2 on a fatal start error.
    flags.cli = true;
    return Agent::newAgent({config_, flags, std::move(runtime)});
  }
  // A state root that cannot be made: a file where its directories should be.
  void BreakStateRoot() {
    // Copies the current config rather than editing it, because `config_` is a pointer to const
    // and may already be held by an agent.
    auto config = std::make_shared<CommandConfig>(*config_);
    fs::create_directories(root_);
    { std::ofstream(root_ / "state") << "x"; }
    config->StateRoot = (root_ / "state").string();
    config_ = config;
  }

  // `root_` is initialized from `dir_`, so `dir_` must stay declared first.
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
  // A value outside the enumeration is reported with its number rather than as kUnknown's text.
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
  // The store is opened only by start, so before it there is none.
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
  // The pointer identity shows the second start reused the store rather than closing and reopening
  // it.
  EXPECT_EQ(agent->commandStore(), opened) << "a second start must not reopen the store";
  EXPECT_EQ(plugin.Status().status, "running");

  EXPECT_TRUE(plugin.Stop().first);
  // Stop closes both signals and releases the store; stopping is what the loops watch, exited
  // follows once they are done.
  EXPECT_TRUE(agent->stopping()->IsClosed());
  EXPECT_TRUE(agent->exited()->IsClosed());
  EXPECT_EQ(agent->commandStore(), nullptr);
  // Stopping does not change the reported state, and a later stop changes nothing.
  EXPECT_EQ(plugin.Status().status, "running");
  EXPECT_TRUE(plugin.Stop().first);
  // Accepts any failure: a second Submit is made only when the first did not fail with
  // kFailedPrecondition.
  EXPECT_TRUE(agent->workers().Submit({[] {}}).code() == absl::StatusCode::kFailedPrecondition ||
              !agent->workers().Submit({[] {}}).ok());
}

TEST_F(AgentTest, StopOfNeverStartedAgentClosesSignals) {
  auto agent = NewAgent();
  EXPECT_TRUE(agent->stop().ok());
  EXPECT_TRUE(agent->stopping()->IsClosed());
  EXPECT_TRUE(agent->exited()->IsClosed());
  // Stop closes the signals without moving the state away from kNotStarted.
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
  // TMPDIR is process-wide, so its old value is kept and restored at the end for later tests.
  std::string saved = before != nullptr ? before : "";
  std::string tmp = (root_ / "plugin-tmp").string();
  ASSERT_TRUE(SetServiceEnvironment(tmp).ok());
  MakePluginTmpDir(tmp);
  EXPECT_EQ(std::getenv("TMPDIR"), tmp);
  EXPECT_STREQ(std::getenv(kHandshakeCookieKey), kHandshakeCookieValue);
  EXPECT_TRUE(fs::is_directory(tmp)) << "children need the temporary directory to exist";
  // A child process sees both.
  std::string cmd = "test \"$TMPDIR\" = " + tmp + " && test \"$" +
                    std::string(kHandshakeCookieKey) + "\" = " + kHandshakeCookieValue;
  // The shell started by system() is a child process, so exit status 0 proves it inherited both
  // variables.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(AgentTest, StoreThatCannotOpenIsFatal) {
  BreakStateRoot();
  auto agent = NewAgent();
  EXPECT_ANY_THROW(agent->start().IgnoreError());
}

TEST_F(AgentTest, ThePluginReturnsAFatalStartErrorInsteadOfThrowingIt) {
  BreakStateRoot();
  auto agent = NewAgent();
  CommandPlugin plugin(*agent);
  testing_util::LogCapture log;
  std::pair<bool, absl::Status> started;
  // CommandPlugin::Start catches what Agent::start throws and turns it into a returned status.
  ASSERT_NO_THROW(started = plugin.Start());
  EXPECT_FALSE(started.first);
  EXPECT_TRUE(IsFatalPluginError(started.second)) << started.second;
  // The error names the blocked path, which ends in "/state".
  EXPECT_THAT(std::string(started.second.message()), HasSubstr("/state"));
  EXPECT_TRUE(log.Has("error in starting agent, err: ")) << log.Text();
  EXPECT_TRUE(log.Has("failing to start command plugin:tolvex err:")) << log.Text();
  // Errors that were returned, not thrown, are not fatal.
  EXPECT_FALSE(IsFatalPluginError(absl::InternalError("disk full")));
  EXPECT_TRUE(plugin.Stop().first);
}

TEST_F(AgentTest, CliModeEndsTheProcessWithStatus2OnAFatalStartError) {
  // The threadsafe style re-runs the test binary for the death test instead of forking a process
  // that may already hold threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BreakStateRoot();
  auto agent = NewAgent();
  EXPECT_EXIT(agent->pluginMain(), ::testing::ExitedWithCode(2), "error in starting agent");
}

TEST_F(AgentTest, AStartAfterStopBeganOpensNothing) {
  auto agent = NewAgent();
  CommandPlugin plugin(*agent);
  // Stopping first makes any later start refuse with kFailedPrecondition, without creating the db
  // or anything that waits on the clock.
  ASSERT_TRUE(agent->stop().ok());
  auto [ok, err] = plugin.Start();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.code(), absl::StatusCode::kFailedPrecondition) << err;
  EXPECT_FALSE(IsFatalPluginError(err));
  EXPECT_EQ(agent->commandStore(), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "state" / "db"));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(AgentTest, AStorePointerTakenBeforeStopMeetsAClosedStore) {
  auto agent = NewAgent();
  ASSERT_TRUE(agent->start().ok());
  store::CmdStore* held = agent->commandStore();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(agent->stop().ok());
  EXPECT_EQ(agent->commandStore(), nullptr);
  // The object behind the held pointer still exists but is closed, so a read fails instead of
  // reaching a closed database.
  EXPECT_EQ(held->CommandGet("zrid1.cmd.late").status().code(),
            absl::StatusCode::kFailedPrecondition);
}

// Starts, stops or destroys agents with a stop at varied moments of the start: whatever the
// moment, nothing of the agent is left waiting for its next run afterwards (the cron loop and
// the poll loop wait on the clock), and the store is closed.
TEST_F(AgentTest, AStopAtAnyMomentOfStartLeavesNothingRunning) {
  // Delays grow by 0.5 ms per round, e.g. round 4 waits 2 ms; even rounds stop explicitly, odd
  // rounds destroy the agent.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto agent = NewAgent();
    CommandPlugin plugin(*agent);
    std::thread starter([&plugin] { plugin.Start().second.IgnoreError(); });
    std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
    if (i % 2 == 0) {
      EXPECT_TRUE(agent->stop().ok());
      starter.join();
      EXPECT_EQ(agent->commandStore(), nullptr);
    } else {
      // The destructor stops too, and only then frees what the jobs use.
      starter.join();
      agent.reset();
    }
    // Zero waiters means neither the cron loop nor the poll loop is still blocked on the fake
    // clock.
    EXPECT_EQ(clock_.Waiters(), 0u);
  }
}

// Accepts connections on 127.0.0.1 and keeps them open and silent until Release(); from then
// on closes every connection at once.
class SilentServer {
 public:
  // Binding with a zero port lets the kernel choose one, read back through getsockname before the
  // serving thread starts.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // done_ is set under the lock, and Serve sees it within one 20 ms poll; only after the join can
  // Release and close run without racing accept.
  ~SilentServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    thread_.join();
    Release();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns false if fewer than n connections were accepted within 20 seconds.
  bool WaitConnections(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return accepted_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    // Closing the held connections ends any request still waiting on them.
    for (int conn : held_) ::close(conn);
    held_.clear();
  }

 private:
  // The 20 ms poll timeout bounds how long done_ can go unnoticed.
  void Serve() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (done_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      cv_.notify_all();
      // After Release, new connections are counted but closed at once, so later requests fail fast
      // instead of hanging.
      if (released_) {
        ::close(conn);
      } else {
        held_.push_back(conn);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool done_ = false;      // guarded by mu_
  std::vector<int> held_;  // guarded by mu_
  std::thread thread_;
};

TEST_F(AgentTest, StopWaitsForAJobInProgressBeforeClosingTheStore) {
  SilentServer metadata;
  auto config = std::make_shared<CommandConfig>(*config_);
  config->MetadataAddress = "127.0.0.1:" + std::to_string(metadata.port());
  config_ = config;
  // Real time with sleeps of no length: the job's request waits on a real connection.
  auto agent = NewAgentOn(base::Runtime::Real(0.0));
  ASSERT_TRUE(agent->start().ok());
  // The poll run asks the metadata service, which does not answer.
  ASSERT_TRUE(metadata.WaitConnections(1));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    agent->stop().IgnoreError();
    stopped = true;
  });
  // Waiting for the stopping signal ensures stop has begun before the test checks that it has not
  // returned.
  ASSERT_TRUE(agent->stopping()->WaitFor(std::chrono::seconds(20)));
  // The job still waits for its answer: stop must wait for it, with the store still open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Gives stop up to one second to return wrongly, checking every 10 ms.
  while (!stopped && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(stopped) << "stop returned while a job was still running";
  EXPECT_NE(agent->commandStore(), nullptr);

  // Closing the connection fails the job's request, letting the job end and stop proceed to close
  // the store.
  metadata.Release();
  stopper.join();
  EXPECT_EQ(agent->commandStore(), nullptr);
  EXPECT_TRUE(agent->exited()->IsClosed());
}

}  // namespace
}  // namespace tolvex::plugin
