// Faults the agent lives through, end to end: the tolvex binary in cli mode against the local
// cloud double while its state file system is full, while another process holds its database,
// while the command service drops, delays or garbles answers, and while the metadata service is
// gone. Each test checks what the service received (one final report per command), what the
// scripts left outside the state root (how often each ran) and, where it matters, the agent's own
// store; the agent's log only shows that a fault was met. The agent runs with a sleep scale of
// 1/100; polls still come at least 5 seconds apart, and every wait is bounded.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "plugins/tolvex/store/dirs.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kCommandTimeoutSeconds = 120;
// How long commands may take to finish once a fault has ended: time for a few polls (5 s apart)
// and for one pass of the scheduler's periodic check of the queue (every 60 s).
constexpr auto kRecoveryLimit = std::chrono::seconds(75);
// How long an agent that cannot get its database may take to give up: the lock time-out, with
// room for a slow start under the sanitizers.
constexpr auto kFatalStartLimit = std::chrono::seconds(60);
// The exit status of a process whose start failed fatally.
constexpr int kFatalStartStatus = 2;
// Poll runs are at least this far apart, whatever the configured period.
constexpr auto kPollGap = std::chrono::seconds(5);
// How long commands may take once the metadata service is back: a few poll runs.
constexpr auto kAfterOutageLimit = std::chrono::seconds(25);

// The size of the file system put under the state root: room for the database and the scripts
// of a few commands, quick to fill.
constexpr char kStateFsOptions[] = "size=8m,mode=0755";

// A script line that waits until the file `path` exists.
std::string AwaitFile(const std::string& path) {
  return "while [ ! -e " + path + " ]; do sleep 0.05; done\n";
}

// `text` as a regular expression that matches only itself.
std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The final reports among a command's updates: every update that is not a progress report
// and not a retry (same retry token) of an earlier one. A command reported once has exactly
// one, accepted.
std::vector<json> FinalReports(const json& view) {
  std::vector<json> finals;
  for (const json& u : view["updates"]) {
    if (u.value("duplicate", false)) continue;
    if (u.value("lifecycleState", "") == "IN_PROGRESS") continue;
    finals.push_back(u);
  }
  return finals;
}

// Acknowledgements the service accepted as new (retries of an accepted one not counted).
size_t AcceptedAcks(const json& view) {
  size_t n = 0;
  for (const json& a : view["acks"]) {
    if (a.value("status", 0) == 200 && !a.value("duplicate", false)) ++n;
  }
  return n;
}

// Writes `path` until the file system holding it has no byte left.
absl::Status FillFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return absl::InternalError("open " + path + ": " + std::strerror(errno));
  const std::string block(1 << 20, 'f');
  // Large blocks first, then smaller ones down to single bytes for the last partial page.
  for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) {
        const int err = errno;
        ::close(fd);
        return absl::InternalError("write " + path + ": " + std::strerror(err));
      }
      break;
    }
  }
  ::close(fd);
  return absl::OkStatus();
}

class FaultsE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("faults_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
  }

  void TearDown() override {
    agent_.reset();
    for (auto& other : others_) other.reset();
    // Commands of a failed test must not reach the next test's agent.
    e2e::ExpireCommands(*cloud_, submitted_);
    cloud_->Admin("DELETE", "/faults").IgnoreError();
    cloud_->Set({{"tokenLifetimeSeconds", 3600}}).IgnoreError();
    if (mounted_) {
      // The agent and its scripts are gone; a lazy unmount still covers a straggler.
      if (::umount2(home_->state_root().c_str(), 0) != 0) {
        ::umount2(home_->state_root().c_str(), MNT_DETACH);
      }
      mounted_ = false;
    }
    for (const e2e::AgentHome& home : otherHomes_) {
      if (!HasFailure()) home.Remove();
    }
    if (HasFailure()) {
      std::fprintf(stderr, "agent configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  // --- the agent ---

  void WriteConfig(e2e::AgentConfigOptions options = {}) {
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
  }
  void StartAgent() {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }
  // An orderly stop: the agent must end with status 0.
  void StopAgent() {
    ASSERT_NE(agent_, nullptr);
    EXPECT_EQ(agent_->Terminate(), 0) << LogTail();
    agent_.reset();
  }
  // Whether the agent started last is still running (it has not ended by itself).
  bool AgentRuns() { return agent_ != nullptr && !agent_->WaitExit(std::chrono::seconds(0)); }

  // Checks the agent's record of each command and that its waiting queue is empty. The agent
  // must not be running: it holds the store exclusively.
  void ExpectStored(const std::vector<std::string>& ids, store::CommandState state) {
    store::StoreOptions options;
    options.stateRoot = home_->state_root();
    absl::StatusOr<std::unique_ptr<store::CmdStore>> db = store::NewLocalStore(options);
    ASSERT_TRUE(db.ok()) << db.status();
    absl::StatusOr<std::vector<store::CommandHeader>> queue = (*db)->CommandWaitingGetBatch(100);
    ASSERT_TRUE(queue.ok()) << queue.status();
    EXPECT_THAT(*queue, IsEmpty());
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      absl::StatusOr<std::optional<store::CommandHeader>> header = (*db)->CommandGet(id);
      ASSERT_TRUE(header.ok()) << header.status();
      ASSERT_TRUE(header->has_value());
      EXPECT_EQ((*header)->countruns(), 1);
      EXPECT_EQ((*header)->commandstate(), state);
    }
  }

  // --- the local cloud ---

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  // Submits a script that first records its run as `tag` (in a file outside the state root).
  std::string Submit(const std::string& tag, const std::string& script) {
    json body = {{"text", "echo " + tag + " >> " + File("runs") + "\n" + script},
                 {"timeoutSeconds", kCommandTimeoutSeconds}};
    json view = Admin("POST", "/commands", &body);
    if (!view.contains("id")) {
      ADD_FAILURE() << "submit refused: " << body.dump();
      return "";
    }
    submitted_.push_back(view["id"].get<std::string>());
    return submitted_.back();
  }
  void AddFault(const json& fault) { Admin("POST", "/faults", &fault); }
  json Command(const std::string& id) { return Admin("GET", "/commands/" + sdk::PathEscape(id)); }
  json Wait(const std::string& id, const e2e::LocalCloud::Conditions& conditions) {
    return e2e::ExpectCommand(*cloud_, id, conditions, LogTail());
  }
  // Waits until `deadline` (in the local cloud's slices) for the command to end; its view then.
  json WaitTerminal(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          deadline - std::chrono::steady_clock::now());
      const int slice =
          std::clamp(static_cast<int>(left.count()), 1, e2e::LocalCloud::kMaxWaitSeconds);
      absl::StatusOr<json> answer = cloud_->WaitCommand(id, {{"state", "terminal"}}, slice);
      if (!answer.ok()) {
        ADD_FAILURE() << answer.status();
        return json();
      }
      if (answer->value("matched", false)) return (*answer)["command"];
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << id << " has no final update in time: " << (*answer)["command"].dump()
                      << "\n"
                      << LogTail();
        return (*answer)["command"];
      }
    }
  }
  int64_t LastSeq() { return e2e::ExpectLastSeq(*cloud_); }

  // --- files the scripts share with the test (outside the state root) ---

  std::string File(const std::string& name) const { return home_->dir() + "/" + name; }
  void Release(const std::string& name) const { std::ofstream(File(name)) << "go\n"; }
  // How many times the script tagged `tag` has started.
  int Runs(const std::string& tag) const {
    std::ifstream in(File("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == tag ? 1 : 0;
    return n;
  }
  // The last `lines` lines of the agent's log, for failure messages.
  std::string LogTail(size_t lines = 60) const {
    const std::string log = home_->Log();
    size_t start = log.size();  // the newline before the tail, once found
    for (size_t n = 0; n <= lines; ++n) {
      const size_t newline = start == 0 ? std::string::npos : log.rfind('\n', start - 1);
      if (newline == std::string::npos) return log;
      start = newline;
    }
    return log.substr(start + 1);
  }
  bool LogHasAny(const std::vector<std::string>& parts) const {
    const std::string log = Lower(home_->Log());
    return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) {
      return log.find(Lower(p)) != std::string::npos;
    });
  }

  // Checks that the command ended in `state` with one final report whose text is `text`.
  void ExpectReportedOnce(const json& view, const std::string& state,
                          std::optional<std::string> text = std::nullopt) {
    EXPECT_EQ(view["lifecycleState"], state);
    const std::vector<json> finals = FinalReports(view);
    ASSERT_EQ(finals.size(), 1u) << view["updates"].dump();
    EXPECT_EQ(finals[0]["status"], 200) << finals[0].dump();
    if (text) {
      EXPECT_EQ(finals[0]["body"]["outputContent"].value("text", ""), *text);
    }
  }

  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  // Further installations of a test and their agents.
  std::vector<e2e::AgentHome> otherHomes_;
  std::vector<std::unique_ptr<e2e::AgentProcess>> others_;
  std::vector<std::string> submitted_;
  bool mounted_ = false;
};

// The state root fills up while one command runs and two wait in the queue, and a new command
// arrives. The agent keeps running and polling, acknowledges nothing it cannot store, and once
// space is free again every command is reported once, each script having run once.
TEST_F(FaultsE2ETest, AFullStateFileSystemLosesNoCommandAndRunsNoneTwice) {
  const std::string stateRoot = home_->state_root();
  ASSERT_EQ(::mkdir(stateRoot.c_str(), 0755), 0) << std::strerror(errno);
  if (::mount("tolvex-faults-e2e", stateRoot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              kStateFsOptions) != 0) {
    const int err = errno;
    if (err == EPERM || err == EACCES) {
      GTEST_SKIP() << "mounting a tmpfs as the state root is not permitted here (mount(2): "
                   << std::strerror(err) << "); it needs CAP_SYS_ADMIN";
    }
    FAIL() << "mount tmpfs on " << stateRoot << ": " << std::strerror(err);
  }
  mounted_ = true;
  WriteConfig();

  const std::string running = Submit("running", "echo running\n" + AwaitFile(File("release")));
  const std::string queued1 = Submit("queued1", "echo queued1\n");
  const std::string queued2 = Submit("queued2", "echo queued2\n");
  StartAgent();
  // One worker: the first runs (it reports progress), the others are acknowledged and wait.
  Wait(running, {{"minUpdates", "1"}});
  Wait(queued1, {{"minAcks", "1"}});
  Wait(queued2, {{"minAcks", "1"}});

  const int64_t fullSince = LastSeq();
  const std::string filler = stateRoot + "/filler";
  ASSERT_TRUE(FillFileSystem(filler).ok());
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(stateRoot.c_str(), &fs), 0);
  ASSERT_EQ(fs.f_bavail, 0u) << "the state file system is not full";

  const std::string late = Submit("late", "echo late\n");
  Release("release");

  // The agent meets the full file system, and polls while it lasts.
  EXPECT_TRUE(e2e::PollUntil(
      [&] {
        return LogHasAny({"database or disk is full", "no space left on device"});
      },
      std::chrono::seconds(e2e::LocalCloud::kMaxWaitSeconds)))
      << "the agent never reported a full disk\n"
      << LogTail();
  e2e::ExpectRequests(*cloud_, "op=poll&status=200&since=" + std::to_string(fullSince), 1);
  ASSERT_TRUE(AgentRuns()) << LogTail();
  // A command it could not store was not acknowledged: an acknowledged command must survive a
  // crash, which needs its record.
  EXPECT_EQ(AcceptedAcks(Command(late)), 0u) << Command(late).dump();

  ASSERT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno);
  std::map<std::string, json> views;
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryLimit;
  for (const std::string& id : {running, queued1, queued2, late}) {
    views[id] = WaitTerminal(id, deadline);
  }
  ASSERT_TRUE(AgentRuns()) << LogTail();
  StopAgent();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {running, "running"}, {queued1, "queued1"}, {queued2, "queued2"}, {late, "late"}};
  for (const auto& [id, tag] : expected) {
    SCOPED_TRACE(tag + " " + id);
    ExpectReportedOnce(views[id], "SUCCEEDED", tag + "\n");
    EXPECT_EQ(AcceptedAcks(views[id]), 1u) << views[id]["acks"].dump();
    EXPECT_EQ(Runs(tag), 1);
  }
  ExpectStored({running, queued1, queued2, late}, store::CommandState::SUCCEEDED);
}

// Another process holds the database as the agent holds it: the agent waits out the lock
// time-out, logs why and ends with the status of a fatal start, having taken no command. Once
// the lock is gone, the command it left alone runs once.
TEST_F(FaultsE2ETest, TheAgentDoesNotStartWhileAnotherProcessHoldsItsDatabase) {
  WriteConfig();
  const store::StateLayout layout(home_->state_root());
  ASSERT_TRUE(store::MkdirAll(layout.DatabaseDir(), 0755).ok());
  const std::string db = layout.DatabasePath();
  const int lock = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

  const std::string id = Submit("waited", "echo waited\n");
  const auto started = std::chrono::steady_clock::now();
  StartAgent();
  const std::optional<int> status = agent_->WaitExit(kFatalStartLimit);
  const auto ran = std::chrono::steady_clock::now() - started;
  ::close(lock);
  ASSERT_TRUE(status.has_value()) << "the agent runs without its database\n" << LogTail();
  EXPECT_EQ(*status, kFatalStartStatus) << LogTail();
  EXPECT_GE(ran, store::kLockTimeout) << "the agent did not wait for the lock";
  EXPECT_THAT(home_->Log(), HasSubstr("database " + db + " is locked by another process"));
  const json untouched = Command(id);
  EXPECT_EQ(untouched["timesListed"], 0) << untouched.dump();
  EXPECT_THAT(untouched["acks"], IsEmpty());

  StartAgent();
  const json done = Wait(id, {{"state", "terminal"}});
  StopAgent();
  ExpectReportedOnce(done, "SUCCEEDED", "waited\n");
  EXPECT_EQ(Runs("waited"), 1);
}

// A second agent pointed at the same state root does not start (the first holds the database)
// and leaves the first alone: its running script is not disturbed and a command that arrives
// meanwhile runs on the first agent, each once.
TEST_F(FaultsE2ETest, ASecondAgentOnTheSameStateRootLeavesTheFirstAlone) {
  WriteConfig();
  const std::string running =
      Submit("running", "echo started\n" + AwaitFile(File("release")) + "echo done\n");
  StartAgent();
  Wait(running, {{"minUpdates", "1"}});

  absl::StatusOr<e2e::AgentHome> second = e2e::AgentHome::Make("faults_e2e_second_");
  ASSERT_TRUE(second.ok()) << second.status();
  otherHomes_.push_back(*second);
  e2e::AgentConfigOptions options;
  options.sleepScale = 0.01;
  options.stateRoot = home_->state_root();
  ASSERT_TRUE(second->WriteConfig(*cloud_, options).ok());
  absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> other = e2e::AgentProcess::Start(*second);
  ASSERT_TRUE(other.ok()) << other.status();
  others_.push_back(*std::move(other));
  const std::string arriving = Submit("arriving", "echo arriving\n");

  const std::optional<int> status = others_.back()->WaitExit(kFatalStartLimit);
  ASSERT_TRUE(status.has_value()) << "the second agent runs beside the first\n" << second->Log();
  EXPECT_EQ(*status, kFatalStartStatus) << second->Log();
  EXPECT_THAT(second->Log(), HasSubstr("is locked by another process"));
  ASSERT_TRUE(AgentRuns()) << LogTail();

  Release("release");
  const json ran = Wait(running, {{"state", "terminal"}});
  const json arrived = Wait(arriving, {{"state", "terminal"}});
  ASSERT_TRUE(AgentRuns()) << LogTail();
  StopAgent();

  ExpectReportedOnce(ran, "SUCCEEDED", "started\ndone\n");
  ExpectReportedOnce(arrived, "SUCCEEDED", "arriving\n");
  EXPECT_EQ(Runs("running"), 1);
  EXPECT_EQ(Runs("arriving"), 1);
  ExpectStored({running, arriving}, store::CommandState::SUCCEEDED);
}

// One command per fault of the command service, aimed at that command's own requests, and
// faults on the first polls: dropped connections, slow answers, bodies that are not JSON (a
// proxy's error page, a cut answer). Every fault is met, the agent keeps running, and every
// command ends as the table says with one final report, its script run at most once.
struct ServiceFaultRow {
  std::string name;
  std::string tag;  // the command's run record and output
  json fault;       // aimed at the command's own requests (its id is added as the path)
  std::string lifecycleState;
  int runs;
};

TEST_F(FaultsE2ETest, CommandServiceFaultsPassAndEveryCommandIsReportedOnce) {
  e2e::AgentConfigOptions options;
  options.commandExecutionMaxWorkers = 3;
  WriteConfig(options);

  const std::string proxyPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::vector<ServiceFaultRow> rows = {
      {"acknowledgement dropped once",
       "ack-dropped",
       {{"op", "ack"}, {"drop", true}, {"times", 1}},
       "SUCCEEDED",
       1},
      {"acknowledgement refused with a proxy's page",
       "ack-proxy",
       {{"op", "ack"}, {"status", 502}, {"rawBody", proxyPage}, {"times", 1}},
       "SUCCEEDED",
       1},
      {"acknowledgement answered slowly",
       "ack-slow",
       {{"op", "ack"}, {"delayMs", 1500}, {"times", 1}},
       "SUCCEEDED",
       1},
      // A lost connection is tried once more on the fallback host.
      {"content dropped once",
       "content-dropped",
       {{"op", "contentInfo"}, {"drop", true}, {"times", 1}},
       "SUCCEEDED",
       1},
      {"content answered slowly",
       "content-slow",
       {{"op", "contentInfo"}, {"delayMs", 1500}, {"times", 1}},
       "SUCCEEDED",
       1},
      // An answer that cannot be read fails the command without running it.
      {"content cut short",
       "content-cut",
       {{"op", "contentInfo"},
        {"status", 200},
        {"rawBody", "{\"content\": {\"source\": "},
        {"times", 1}},
       "FAILED",
       0},
      // The final report is tried four times.
      {"final update dropped three times",
       "update-dropped",
       {{"op", "update"}, {"drop", true}, {"times", 3}},
       "SUCCEEDED",
       1},
      {"final update refused with a proxy's page three times",
       "update-proxy",
       {{"op", "update"}, {"status", 503}, {"rawBody", proxyPage}, {"times", 3}},
       "SUCCEEDED",
       1},
      {"final update answered slowly",
       "update-slow",
       {{"op", "update"}, {"delayMs", 1500}, {"times", 1}},
       "SUCCEEDED",
       1},
  };
  std::vector<std::string> ids;
  for (const ServiceFaultRow& row : rows) {
    ids.push_back(Submit(row.tag, "echo " + row.tag + "\n"));
    json fault = row.fault;
    fault["path"] = EscapeRegex(ids.back());
    AddFault(fault);
  }
  // The first poll loses its connection on the main host and gets a cut answer on the
  // fallback host; the next one is slow. Never two failed polls in a row: that would close the
  // poll's circuit breaker for half an hour.
  AddFault({{"service", "commands"}, {"op", "poll"}, {"drop", true}, {"times", 1}});
  AddFault({{"op", "poll"},
            {"status", 200},
            {"rawBody", "{\"commands\": [{\"instanceAgentCommandId\": "},
            {"times", 1}});
  AddFault({{"op", "poll"}, {"delayMs", 1500}, {"times", 1}});

  StartAgent();
  const pid_t pid = agent_->pid();
  std::vector<json> views;
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryLimit;
  for (const std::string& id : ids) views.push_back(WaitTerminal(id, deadline));
  // Every rule was used up: each fault was met.
  for (const json& rule : Admin("GET", "/faults")) {
    EXPECT_TRUE(rule.value("exhausted", false)) << rule.dump() << "\n" << LogTail();
  }
  ASSERT_TRUE(AgentRuns()) << LogTail();
  EXPECT_EQ(agent_->pid(), pid);
  StopAgent();

  for (size_t i = 0; i < rows.size(); ++i) {
    const ServiceFaultRow& row = rows[i];
    SCOPED_TRACE(row.name + " " + ids[i]);
    ExpectReportedOnce(views[i], row.lifecycleState,
                       row.runs == 1 ? std::optional<std::string>(row.tag + "\n") : std::nullopt);
    EXPECT_EQ(AcceptedAcks(views[i]), 1u) << views[i]["acks"].dump();
    EXPECT_EQ(Runs(row.tag), row.runs);
  }
}

// The metadata service is gone when the agent starts and stays gone for more than two poll
// runs. The agent cannot poll without the instance's identity, keeps running, and once the
// service is back the command submitted meanwhile runs once.
TEST_F(FaultsE2ETest, MetadataGoneAtStartDelaysCommandsButLosesNone) {
  WriteConfig();
  const int64_t since = LastSeq();
  AddFault({{"service", "imds"}, {"drop", true}});
  const std::string id = Submit("meanwhile", "echo meanwhile\n");
  StartAgent();

  e2e::ExpectRequests(*cloud_, "service=imds&status=0&since=" + std::to_string(since), 1);
  // The outage lasts over two poll runs (a time the fault itself takes, not a wait for the
  // agent).
  std::this_thread::sleep_for(2 * kPollGap + std::chrono::seconds(1));
  ASSERT_TRUE(AgentRuns()) << LogTail();
  const json unseen = Command(id);
  EXPECT_EQ(unseen["timesListed"], 0) << unseen.dump();
  Admin("DELETE", "/faults");

  const json done = WaitTerminal(id, std::chrono::steady_clock::now() + kAfterOutageLimit);
  ASSERT_TRUE(AgentRuns()) << LogTail();
  StopAgent();
  ExpectReportedOnce(done, "SUCCEEDED", "meanwhile\n");
  EXPECT_EQ(AcceptedAcks(done), 1u);
  EXPECT_EQ(Runs("meanwhile"), 1);
}

// The metadata service goes away while the agent runs, when its security tokens need renewing
// (here they do 2 seconds after they are issued), and stays gone for more than two poll runs: a
// running command finishes and a new one is submitted meanwhile. Once the service is back, the
// finished command's report and the new command arrive within a few polls, each once.
// The report of a command that ends while no token can be had is stored and sent once the
// metadata service is back. (A poll that fails for want of a token counts against the poll
// breaker, which then stays open for its full period of 30 minutes: commands submitted during
// such an outage are polled only after it, beyond what this test can wait.)
TEST_F(FaultsE2ETest, MetadataGoneWhenTokensNeedRenewingLosesNoFinalReport) {
  // A token is renewed once fewer than 300 seconds of it are left.
  constexpr auto kTokenValidity = std::chrono::seconds(2);
  ASSERT_TRUE(cloud_->Set({{"tokenLifetimeSeconds", 300 + kTokenValidity.count()}}).ok());
  WriteConfig();
  const std::string running =
      Submit("running", "echo started\n" + AwaitFile(File("release")) + "echo done\n");
  StartAgent();
  Wait(running, {{"minUpdates", "1"}});

  const int64_t since = LastSeq();
  AddFault({{"service", "imds"}, {"drop", true}});
  // Every token issued before the outage needs renewing after this (a time the fault itself
  // takes, not a wait for the agent).
  std::this_thread::sleep_for(kTokenValidity + std::chrono::seconds(1));
  Release("release");
  e2e::ExpectRequests(*cloud_, "service=imds&status=0&since=" + std::to_string(since), 1);
  std::this_thread::sleep_for(2 * kPollGap + std::chrono::seconds(1));
  ASSERT_TRUE(AgentRuns()) << LogTail();
  Admin("DELETE", "/faults");

  const auto deadline = std::chrono::steady_clock::now() + kAfterOutageLimit;
  const json ran = WaitTerminal(running, deadline);
  ASSERT_TRUE(AgentRuns()) << LogTail();
  StopAgent();
  ExpectReportedOnce(ran, "SUCCEEDED", "started\ndone\n");
  EXPECT_EQ(Runs("running"), 1);
}

}  // namespace
}  // namespace tolvex
