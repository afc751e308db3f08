// The command intake end to end: the real agent (the tolvex binary in cli mode, and the agent
// object for its status) against the local cloud double, with the service clients that the
// client factory makes (instance principal, metadata roots, endpoint overrides, the local CA as
// trustedCAFile). Every wait polls the local cloud's state (or the agent's) up to a generous
// deadline; nothing depends on how fast things happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/common/control/jitter.h"
#include "base/sleeper.h"
#include "plugins/tolvex/agent.h"
#include "plugins/tolvex/poll.h"
#include "sdk/common/strings.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Longest wait for one condition. The local cloud's own waits stay below the admin client's
// 30-second time-out.
constexpr int kWaitSeconds = 25;

// The tolvex binary run as `tolvex -cli -agent-config <config>`, its output in a file.
class AgentProcess {
 public:
  static absl::StatusOr<std::unique_ptr<AgentProcess>> Start(const std::string& config,
                                                             const std::string& output) {
    const char* bin = std::getenv("TOLVEX_BINARY_DIR");
    if (bin == nullptr) return absl::FailedPreconditionError("TOLVEX_BINARY_DIR is not set");
    std::string binary = std::string(bin) + "/plugins/tolvex/cmd/main/tolvex";
    std::vector<std::string> args = {binary, "-cli", "-agent-config", config};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return absl::InternalError("fork failed");
    if (pid == 0) {
      FILE* out = std::fopen(output.c_str(), "a");
      if (out != nullptr) {
        ::dup2(fileno(out), STDOUT_FILENO);
        ::dup2(fileno(out), STDERR_FILENO);
      }
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    return std::unique_ptr<AgentProcess>(new AgentProcess(pid));
  }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // SIGTERM, then the exit status (a guard of a minute against an agent that never stops; -1
  // then, after SIGKILL).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

class IntakeE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<e2e::LocalCloud>> cloud = e2e::LocalCloud::Start();
    ASSERT_TRUE(cloud.ok()) << cloud.status();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    std::string pattern = ::testing::TempDir() + "/intake_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", dir_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // config.yml for the local cloud, polling every second (runs are still 5 seconds apart),
  // with one worker and no jitter.
  std::string WriteConfig() {
    std::ostringstream yml;
    yml << "logDir: " << dir_ << "/log\n"
        << "stateRoot: " << dir_ << "/state\n"
        << "pluginTmpDir: " << dir_ << "/tmp\n"
        << "metadataAddress: " << cloud_->metadata_address() << "\n"
        << "trustedCAFile: " << cloud_->ca_file() << "\n"
        << "pollCommandInterval: 1s\n"
        << "commandExecutionMaxWorkers: 1\n"
        << "sleepScale: 0\n"
        << "endpointOverrides:\n";
    for (const auto& [service, url] : cloud_->endpoint_overrides()) {
      yml << "  " << service << ": " << url << "\n";
    }
    std::string path = dir_ + "/config.yml";
    std::ofstream(path) << yml.str();
    return path;
  }

  nlohmann::json Admin(std::string_view method, const std::string& path,
                       const nlohmann::json* body = nullptr) {
    absl::StatusOr<nlohmann::json> answer = cloud_->Admin(method, path, body);
    EXPECT_TRUE(answer.ok()) << answer.status();
    return answer.ok() ? *answer : nlohmann::json();
  }
  std::string Submit(const std::string& script) {
    nlohmann::json body = {{"text", script}};
    return Admin("POST", "/commands", &body)["id"].get<std::string>();
  }
  nlohmann::json Command(const std::string& id) {
    return Admin("GET", "/commands/" + sdk::PathEscape(id));
  }
  // Waits (in the local cloud) for the command's conditions; the command's view.
  nlohmann::json Wait(const std::string& id,
                      std::initializer_list<std::pair<std::string, std::string>> q) {
    std::string path = "/wait?commandId=" + sdk::QueryEscape(id) +
                       "&timeoutSeconds=" + std::to_string(kWaitSeconds);
    for (const auto& [k, v] : q) path += "&" + k + "=" + sdk::QueryEscape(v);
    nlohmann::json answer = Admin("GET", path);
    EXPECT_TRUE(answer.value("matched", false)) << path << " " << answer.dump();
    return answer["command"];
  }
  // Waits until `count` logged requests match `filter` (e.g. "op=poll&since=12").
  nlohmann::json WaitRequests(const std::string& filter, int count) {
    std::string path = "/wait-requests?" + filter + "&count=" + std::to_string(count) +
                       "&timeoutSeconds=" + std::to_string(kWaitSeconds);
    nlohmann::json answer = Admin("GET", path);
    EXPECT_TRUE(answer.value("matched", false)) << path << " " << answer.dump();
    return answer["requests"];
  }
  // The sequence number of the latest logged request (0 when none).
  int64_t LastSeq() {
    int64_t seq = 0;
    for (const auto& r : Admin("GET", "/requests")) seq = std::max(seq, r.value("seq", int64_t{0}));
    return seq;
  }
  std::string AgentLog() {
    std::ifstream in(dir_ + "/log/tolvex.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  static e2e::LocalCloud* cloud_;
  std::string dir_;
};

e2e::LocalCloud* IntakeE2ETest::cloud_ = nullptr;

TEST_F(IntakeE2ETest, CommandsAreAckedAndQueuedOnceAndSurviveARestart) {
  const std::string config = WriteConfig();
  const std::string output = dir_ + "/agent.out";
  // With one worker, the first command holds it while the others wait in the queue.
  const std::vector<std::string> ids = {Submit("sleep 3; echo one"), Submit("echo two"),
                                        Submit("echo three"), Submit("echo four")};

  auto agent = AgentProcess::Start(config, output);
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
  auto again = AgentProcess::Start(config, output);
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
  control::SetDefaultSleeper(std::make_shared<base::ClockSleeper>(base::Clock::Real(), 0.0));
  auto config = std::make_shared<plugin::CommandConfig>();
  ASSERT_TRUE(plugin::DecodeConfigFile(WriteConfig(), *config).ok());

  const int64_t since = LastSeq();
  nlohmann::json fault = {{"op", "poll"},
                          {"status", 404},
                          {"code", "NotAuthorizedOrNotFound"},
                          {"message", "Authorization failed or requested resource not found."},
                          {"times", 1}};
  Admin("POST", "/faults", &fault);

  std::unique_ptr<plugin::Agent> agent = plugin::Agent::newAgent({config, plugin::Options{}});
  plugin::CommandPlugin plugin(*agent);
  EXPECT_EQ(plugin.Status().status, "notStarted");
  EXPECT_THAT(plugin.Status().messages, IsEmpty());
  ASSERT_TRUE(plugin.Start().first);

  // Polls the agent's own state: the hint is set just after the refused poll's answer.
  auto awaitMessages = [&](bool wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while ((plugin.Status().messages.empty() == wanted) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return plugin.Status().messages;
  };

  WaitRequests("op=poll&status=404&since=" + std::to_string(since), 1);
  EXPECT_THAT(awaitMessages(true), ElementsAre(plugin::permissionsHint()));
  EXPECT_EQ(plugin.Status().status, "running");

  WaitRequests("op=poll&status=200&since=" + std::to_string(since), 1);
  EXPECT_THAT(awaitMessages(false), IsEmpty());

  EXPECT_TRUE(plugin.Stop().first);
  control::SetDefaultSleeper(nullptr);
}

}  // namespace
}  // namespace tolvex
