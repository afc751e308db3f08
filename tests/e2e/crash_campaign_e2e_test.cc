// Crash campaign: the tolvex binary against the local cloud double runs a mixed load of commands
// while the agent process alone is killed with SIGKILL at random moments and restarted at once on
// the same home (its scripts live on, as under a service manager that stops only the main
// process). The scripts leave evidence in a directory of their own: when each run started and
// ended, and whether another run of the same command held the command's lock at the same time.
// Afterwards every command must have exactly one final report, no command may have started more
// than four times or after the service received its final report, and no two runs of one command
// may have overlapped. Two window tests kill the agent while the service holds back its answer to
// a request it has already applied: an acknowledgement, a final report.
//
// The random moments come from a seeded generator; the seed is printed, and TOLVEX_CRASH_SEED
// replays a campaign. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/errors.h"
#include "sdk/common/http.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kSeedVariable[] = "TOLVEX_CRASH_SEED";
// The text of the failure that ends a command started too often without finishing.
constexpr char kStartLimitText[] = "started 4 times without finishing";
constexpr int kMaxStarts = 4;
constexpr int kMaxAcks = 2;
// Commands that must not reach their time limit.
constexpr int kLongTimeLimitSeconds = 600;
constexpr auto kTick = milliseconds(100);
// How long a started agent gets for its first poll before it is killed all the same.
constexpr auto kFirstPollLimit = std::chrono::seconds(20);
// The longest kill phase; an agent that is slow to poll after its restarts gets fewer kills.
constexpr auto kKillPhaseLimit = std::chrono::seconds(240);
// How long the agent gets, after the last kill, to bring every command to a final report.
constexpr auto kFinishLimit = std::chrono::seconds(150);
// Violations listed in one failure message.
constexpr size_t kListed = 25;

const std::set<std::string>& Terminal() {
  static const auto* states =
      new std::set<std::string>{"SUCCEEDED", "FAILED", "TIMED_OUT", "CANCELED"};
  return *states;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last `bytes` of a file, for failure messages.
std::string Tail(const std::string& path, size_t bytes = 4000) {
  std::string text = ReadFile(path);
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

std::string Listed(const std::vector<std::string>& lines) {
  std::vector<std::string> head(lines.begin(),
                                lines.begin() + static_cast<long>(std::min(kListed, lines.size())));
  std::string text = absl::StrJoin(head, "\n  ");
  if (lines.size() > kListed)
    absl::StrAppend(&text, "\n  ... and ", lines.size() - kListed, " more");
  return "\n  " + text;
}

// A text member of a record; `fallback` when it is missing or not a text (null).
std::string Text(const json& record, const char* key, const std::string& fallback = "") {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// An update record in brief, for failure messages.
std::string BriefUpdate(const json& u) {
  return absl::StrCat("{seq ", u.value("seq", 0), ", ", Text(u, "lifecycleState", "?"),
                      ", retry token ", Text(u, "retryToken", "none"), ", status ",
                      u.value("status", 0), u.value("duplicate", false) ? ", a retry" : "",
                      u.value("afterFinal", false) ? ", after the final report" : "", "}");
}

// --- evidence the scripts leave ---

// What the runs of one command left.
struct Runs {
  std::vector<int64_t> startMs;  // epoch milliseconds, in the order written
  std::vector<pid_t> pids;
  int ends = 0;
};

// A directory outside the agent's home where each script appends "start <tag> <ms> <pid>" as its
// first act and "end <tag> <ms>" as its last to <tag>.log, and "overlap <tag>" to "overlaps" when
// it finds its command's lock held by another run. Children of a script never hold the lock, so
// the lock ends with the script's own process.
class Evidence {
 public:
  static absl::StatusOr<Evidence> Make() {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp)
                                        : std::filesystem::temp_directory_path().string()) +
        "/crash_evidence_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", pattern);
    return Evidence(pattern);
  }

  const std::string& dir() const { return dir_; }

  // A script for the command `tag` that stays `seconds` between its start and end lines, in
  // sleeps of `step` seconds (so that a killed script leaves no sleeper for longer than a step).
  // Only bash builtins, sleep and flock.
  std::string Script(const std::string& tag, double seconds, double step) const {
    const long steps = seconds <= 0 ? 0 : std::max(1L, std::lround(seconds / step));
    return absl::StrCat("EV='", dir_, "'\nT=", tag,
                        "\n"
                        "t=$EPOCHREALTIME; t=${t//[.,]/}\n"
                        "echo \"start $T ${t:0:-3} $BASHPID\" >>\"$EV/$T.log\"\n"
                        "exec 9>>\"$EV/$T.lock\"\n"
                        "flock -n 9 || echo \"overlap $T\" >>\"$EV/overlaps\"\n"
                        "i=0\n"
                        "while [ $i -lt ",
                        steps, " ]; do sleep ", step,
                        " 9>&-; i=$((i + 1)); done\n"
                        "t=$EPOCHREALTIME; t=${t//[.,]/}\n"
                        "echo \"end $T ${t:0:-3}\" >>\"$EV/$T.log\"\n");
  }

  bool Started(const std::string& tag) const {
    return std::filesystem::exists(dir_ + "/" + tag + ".log");
  }

  Runs Read(const std::string& tag) const {
    Runs runs;
    std::istringstream lines(ReadFile(dir_ + "/" + tag + ".log"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string what, got;
      int64_t ms = 0;
      words >> what >> got >> ms;
      if (what == "start") {
        pid_t pid = 0;
        words >> pid;
        runs.startMs.push_back(ms);
        runs.pids.push_back(pid);
      } else if (what == "end") {
        ++runs.ends;
      }
    }
    return runs;
  }

  // Overlaps found, by tag.
  std::map<std::string, int> Overlaps() const {
    std::map<std::string, int> found;
    std::istringstream lines(ReadFile(dir_ + "/overlaps"));
    std::string word, tag;
    while (lines >> word >> tag) ++found[tag];
    return found;
  }

  void Remove() const {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  explicit Evidence(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// SIGKILL to every process whose command line names `dir` or that runs in it: the scripts that
// outlived the agents killed alone. Their number.
int KillProcessesUnder(const std::string& dir) {
  int killed = 0;
  std::error_code ec;
  // A working directory shows as its real path (the home may be a link).
  const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    if (!absl::SimpleAtoi(name, &pid) || pid <= 1 || pid == ::getpid()) continue;
    const std::string cmdline = ReadFile("/proc/" + name + "/cmdline");
    std::error_code linkError;
    const std::string cwd = std::filesystem::read_symlink("/proc/" + name + "/cwd", linkError);
    if (cmdline.find(dir) != std::string::npos ||
        (!linkError && (cwd.rfind(dir, 0) == 0 || (!real.empty() && cwd.rfind(real, 0) == 0)))) {
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
  }
  return killed;
}

// --- the commands of a campaign ---

enum class Kind { kInstant, kSleeping, kOverTime, kCancelWaiting, kCancelRunning };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInstant:
      return "instant";
    case Kind::kSleeping:
      return "sleeping";
    case Kind::kOverTime:
      return "over its time limit";
    case Kind::kCancelWaiting:
      return "cancelled while waiting";
    case Kind::kCancelRunning:
      return "cancelled while running";
  }
  return "?";
}

struct KindCount {
  Kind kind;
  int count;
};
// Cancellations reach the agent with its next poll, 5 seconds or more away; commands waiting
// for one hold a worker meanwhile, so there are fewer of them.
constexpr KindCount kMix[] = {{Kind::kInstant, 60},
                              {Kind::kSleeping, 45},
                              {Kind::kOverTime, 20},
                              {Kind::kCancelWaiting, 15},
                              {Kind::kCancelRunning, 10}};

struct Planned {
  std::string tag;
  Kind kind;
  std::string id;
  bool canceled = false;  // cancelled, or ended before its cancellation was due
  std::optional<SteadyClock::time_point> cancelAt;
};

// What the service and the evidence say of one command at the end.
struct Outcome {
  std::optional<std::string> finalState;  // of the accepted final report
  std::string finalBody;                  // its body, as text
  int64_t finalMs = 0;                    // when the service accepted it
  int finalReports = 0;                   // accepted final reports that were not retries
  int retriedFinals = 0;                  // final reports retried with the same retry token
  int secondFinals = 0;  // final reports under new retry tokens after the final one (one per token)
  int refused = 0;       // updates refused for anything but coming late
  int acks = 0;          // accepted acknowledgements of the command
  int cancelAcks = 0;    // accepted acknowledgements of its cancellation
  Runs runs;
  int startsAfterFinal = 0;
  int overlaps = 0;
};

// One line of the campaign table.
struct Row {
  std::string mode;
  uint64_t seed = 0;
  int commands = 0;
  int workers = 0;
  int kills = 0;
  int finalUpdates = 0;
  int retriedFinals = 0;
  int secondFinals = 0;
  int maxStarts = 0;
  int startsAfterFinal = 0;
  int overlaps = 0;
  int maxAcks = 0;
  int finalsAtLastKill = 0;
  std::string firstPoll;   // seconds from a start to its first poll: average/longest
  double killSeconds = 0;  // from the first start to the last restart
  double seconds = 0;      // the whole campaign
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-10s %-20s %8s %7s %5s %6s %8s %7s %9s %11s %8s %8s %9s %13s %7s\n", "mode",
              "seed", "commands", "workers", "kills", "finals", "retried", "second", "maxStarts",
              "startsAfter", "overlaps", "maxAcks", "firstPoll", "killPhase", "seconds");
  for (const Row& r : rows) {
    const std::string killPhase =
        absl::StrCat(static_cast<int>(r.killSeconds), "s/", r.finalsAtLastKill, " fin");
    std::printf("%-10s %-20llu %8d %7d %5d %6d %8d %7d %9d %11d %8d %8d %9s %13s %7.0f\n",
                r.mode.c_str(), static_cast<unsigned long long>(r.seed), r.commands, r.workers,
                r.kills, r.finalUpdates, r.retriedFinals, r.secondFinals, r.maxStarts,
                r.startsAfterFinal, r.overlaps, r.maxAcks, r.firstPoll.c_str(), killPhase.c_str(),
                r.seconds);
  }
  std::printf(
      "(finals: commands with a final report; retried: final reports sent again with the same "
      "retry token; second: final reports under a new retry token after the first; startsAfter: "
      "runs started after the service received the final report; firstPoll: seconds from an "
      "agent's start to its first poll, average/longest; killPhase: its length and the commands "
      "with a final report at its end)\n\n");
  std::fflush(stdout);
}

// --- the fixture: a local cloud, an agent home and an evidence directory per test ---

class CrashE2EBase : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<e2e::LocalCloud>> cloud = e2e::LocalCloud::Start();
    ASSERT_TRUE(cloud.ok()) << cloud.status();
    cloud_ = *std::move(cloud);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("crash_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    absl::StatusOr<Evidence> evidence = Evidence::Make();
    ASSERT_TRUE(evidence.ok()) << evidence.status();
    evidence_.emplace(*std::move(evidence));
  }
  void TearDown() override {
    if (agent_ != nullptr) agent_->Terminate();
    agent_.reset();
    if (home_) KillProcessesUnder(home_->dir());
    cloud_.reset();
    if (HasFailure()) {
      if (home_) {
        std::fprintf(stderr, "agent state, configuration and log left in %s\n",
                     home_->dir().c_str());
      }
      if (evidence_) std::fprintf(stderr, "script evidence left in %s\n", evidence_->dir().c_str());
      return;
    }
    if (home_) home_->Remove();
    if (evidence_) evidence_->Remove();
  }

  void WriteConfig(int workers) {
    e2e::AgentConfigOptions options;
    options.pollCommandInterval = "1s";
    options.commandExecutionMaxWorkers = workers;
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
  }

  void StartAgent() {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }
  // Kills the agent process alone; false (with a failure) when it had already ended by itself.
  bool KillAgentOnly(const std::string& when) {
    if (agent_ == nullptr) {
      ADD_FAILURE() << "no agent to kill " << when;
      return false;
    }
    const int status = agent_->KillAgentOnly();
    agent_.reset();
    if (status == 128 + SIGKILL) return true;
    ADD_FAILURE() << "the agent had ended by itself (exit status " << status << ") " << when
                  << "; its output:\n"
                  << Tail(home_->output_path());
    return false;
  }
  void StopAgent() {
    ASSERT_NE(agent_, nullptr);
    EXPECT_EQ(agent_->Terminate(), 0) << "the agent did not stop cleanly on SIGTERM:\n"
                                      << Tail(home_->output_path());
    agent_.reset();
  }

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  std::string Submit(const std::string& tag, const std::string& script, int timeLimitSeconds) {
    json body = {{"text", script}, {"timeoutSeconds", timeLimitSeconds}, {"displayName", tag}};
    json view = Admin("POST", "/commands", &body);
    return view.value("id", "");
  }
  void Cancel(const std::string& id) {
    Admin("POST", "/commands/" + sdk::PathEscape(id) + "/cancel");
  }

  // Reads every update and acknowledgement the service recorded, and the evidence, for `id`.
  Outcome Collect(const std::string& id, const std::string& tag, const json& updates,
                  const json& acks) {
    Outcome o;
    std::set<std::string> lateTokens;
    for (const json& u : updates) {
      if (u.value("commandId", "") != id) continue;
      const int status = u.value("status", 0);
      const bool final = u.value("final", false);
      const bool duplicate = u.value("duplicate", false);
      const bool afterFinal = u.value("afterFinal", false);
      if (final && status == 200 && !duplicate) {
        if (++o.finalReports == 1) {
          o.finalState = Text(u, "lifecycleState");
          o.finalBody = u["body"].dump();
          o.finalMs = u.value("timeMs", int64_t{0});
        } else {
          ++o.secondFinals;  // the service should never accept two
        }
      }
      if (final && duplicate) ++o.retriedFinals;
      // A late report retried under its own token is still one report.
      if (final && afterFinal &&
          (!u["retryToken"].is_string() || lateTokens.insert(Text(u, "retryToken")).second)) {
        ++o.secondFinals;
      }
      if (status != 200 && !afterFinal) ++o.refused;
    }
    for (const json& a : acks) {
      if (a.value("commandId", "") != id || a.value("status", 0) != 200) continue;
      if (a.contains("isAckForCancel") && a["isAckForCancel"] == true) {
        ++o.cancelAcks;
      } else {
        ++o.acks;
      }
    }
    o.runs = evidence_->Read(tag);
    if (o.finalState) {
      for (int64_t ms : o.runs.startMs) {
        if (ms > o.finalMs) ++o.startsAfterFinal;
      }
    }
    return o;
  }

  std::unique_ptr<e2e::LocalCloud> cloud_;
  std::optional<e2e::AgentHome> home_;
  std::optional<Evidence> evidence_;
  std::unique_ptr<e2e::AgentProcess> agent_;
};

// --- the campaign ---

uint64_t CampaignSeed() {
  const char* given = std::getenv(kSeedVariable);
  uint64_t seed = 0;
  if (given != nullptr && absl::SimpleAtoi(given, &seed)) return seed;
  return (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

class CrashCampaignE2ETest : public CrashE2EBase, public ::testing::WithParamInterface<bool> {
 protected:
  static void TearDownTestSuite() {
    if (!rows_.empty()) PrintTable(rows_);
  }

  bool relist() const { return GetParam(); }
  std::string mode() const { return relist() ? "relisting" : "once"; }

  // Plans and submits the commands, in an order drawn from `rng`.
  void SubmitAll(std::mt19937_64& rng) {
    std::vector<Kind> kinds;
    for (const KindCount& k : kMix) kinds.insert(kinds.end(), k.count, k.kind);
    std::shuffle(kinds.begin(), kinds.end(), rng);
    std::uniform_real_distribution<double> sleeping(0.5, 3.0);
    for (size_t i = 0; i < kinds.size(); ++i) {
      Planned p;
      p.kind = kinds[i];
      p.tag = absl::StrCat("c", i);
      std::string script;
      int limit = kLongTimeLimitSeconds;
      switch (p.kind) {
        case Kind::kInstant:
          script = evidence_->Script(p.tag, 0, 0.1);
          break;
        case Kind::kSleeping:
          script = evidence_->Script(p.tag, sleeping(rng), 0.1);
          break;
        case Kind::kOverTime:
          script = evidence_->Script(p.tag, 5, 0.5);
          limit = 1;
          break;
        case Kind::kCancelWaiting:
          // Long enough to be caught by its cancellation if it started before it arrived.
          script = evidence_->Script(p.tag, 2, 0.1);
          break;
        case Kind::kCancelRunning:
          script = evidence_->Script(p.tag, 60, 0.5);
          break;
      }
      p.id = Submit(p.tag, script, limit);
      ASSERT_FALSE(p.id.empty()) << "submit of " << p.tag << " refused";
      planned_.push_back(std::move(p));
    }
  }

  // The service's brief view of every command, by id (empty when the call failed).
  std::map<std::string, json> Summary() {
    std::map<std::string, json> byId;
    absl::StatusOr<json> all = cloud_->Admin("GET", "/summary");
    if (!all.ok()) return byId;
    for (const json& s : *all) byId[s.value("id", "")] = s;
    return byId;
  }

  // Sends the cancellations that are due: a command to cancel while running soon after its
  // script started, one to cancel while waiting as soon as the service has its acknowledgement;
  // none to a command that has ended already. Returns the service's brief view when it was read.
  std::map<std::string, json> Tick(bool wantSummary) {
    const auto now = SteadyClock::now();
    std::vector<Planned*> due;
    bool waitingLeft = false;
    for (Planned& p : planned_) {
      if (p.canceled) continue;
      if (p.kind == Kind::kCancelRunning) {
        if (!p.cancelAt && evidence_->Started(p.tag)) {
          p.cancelAt = now + milliseconds(std::uniform_int_distribution<int>(0, 400)(*rng_));
        }
        if (p.cancelAt && *p.cancelAt <= now) due.push_back(&p);
      } else if (p.kind == Kind::kCancelWaiting) {
        waitingLeft = true;
      }
    }
    std::map<std::string, json> summary;
    if (due.empty() && !waitingLeft && !wantSummary) return summary;
    summary = Summary();
    for (Planned& p : planned_) {
      if (p.canceled || p.kind != Kind::kCancelWaiting) continue;
      auto it = summary.find(p.id);
      if (it != summary.end() && it->second.value("acks", 0) > 0) due.push_back(&p);
    }
    for (Planned* p : due) {
      auto it = summary.find(p->id);
      if (it == summary.end()) continue;  // the service did not answer; the next tick tries again
      if (!it->second["lifecycleState"].is_string() ||
          Terminal().count(it->second["lifecycleState"].get<std::string>()) == 0) {
        Cancel(p->id);
      }
      p->canceled = true;
    }
    return summary;
  }

  // Runs the ticks until `deadline`, or (with `untilPoll`) until the service gets a poll that
  // it had not got at the last look.
  void RunUntil(SteadyClock::time_point deadline, bool untilPoll = false) {
    for (;;) {
      Tick(false);
      if (untilPoll && NewPoll()) return;
      const auto now = SteadyClock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(kTick, deadline - now));
    }
  }

  // Whether the service has got polls since the last look.
  bool NewPoll() {
    absl::StatusOr<json> polls = cloud_->Requests(absl::StrCat("op=poll&since=", pollSeq_));
    if (!polls.ok() || polls->empty()) return false;
    for (const json& r : *polls) pollSeq_ = std::max(pollSeq_, r.value("seq", int64_t{0}));
    return true;
  }

  // Waits, sending cancellations meanwhile, until every command has a final report or `limit`
  // has passed; the number of commands with a final report.
  int AwaitFinals(SteadyClock::duration limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      std::map<std::string, json> summary = Tick(true);
      const auto finals = std::count_if(planned_.begin(), planned_.end(), [&](const Planned& p) {
        auto it = summary.find(p.id);
        const json state =
            it == summary.end() ? json() : it->second.value("lifecycleState", json());
        return state.is_string() && Terminal().count(state.get<std::string>()) > 0;
      });
      if (finals == static_cast<long>(planned_.size()) || SteadyClock::now() >= deadline) {
        return static_cast<int>(finals);
      }
      std::this_thread::sleep_for(2 * kTick);
    }
  }

  std::vector<Planned> planned_;
  std::mt19937_64* rng_ = nullptr;
  int64_t pollSeq_ = 0;  // the latest poll seen in the service's request log
  static inline std::vector<Row> rows_;
};

// Whether the final report fits the command's kind. Any command may end FAILED for having been
// started too often; a command cancelled while waiting may have started before the cancellation
// came, and then finished.
std::optional<std::string> WrongEnd(Kind kind, const Outcome& o) {
  const std::string& state = *o.finalState;
  const bool startLimit =
      state == "FAILED" && o.finalBody.find(kStartLimitText) != std::string::npos;
  const bool succeeded = state == "SUCCEEDED" && o.runs.ends > 0;
  bool fits = startLimit;
  switch (kind) {
    case Kind::kInstant:
    case Kind::kSleeping:
      fits = fits || succeeded;
      break;
    case Kind::kOverTime:
      fits = fits || state == "TIMED_OUT";
      break;
    case Kind::kCancelWaiting:
      fits = fits || state == "CANCELED" || succeeded;
      break;
    case Kind::kCancelRunning:
      fits = fits || state == "CANCELED";
      break;
  }
  if (fits) return std::nullopt;
  return absl::StrCat("ended ", state, " (runs ended: ", o.runs.ends, "): ", o.finalBody);
}

TEST_P(CrashCampaignE2ETest, EveryCommandEndsOnceAndNoRunOverlapsAcrossKills) {
  const auto began = SteadyClock::now();
  const uint64_t seed = CampaignSeed();
  SCOPED_TRACE(absl::StrCat("mode ", mode(), ", seed ", seed, " (", kSeedVariable, "=", seed,
                            " replays it)"));
  std::printf("crash campaign, mode %s: seed %llu\n", mode().c_str(),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  rng_ = &rng;

  ASSERT_TRUE(cloud_->Set({{"relistAcked", relist()}}).ok());
  const int workers = std::uniform_int_distribution<int>(4, 5)(rng);
  WriteConfig(workers);
  SubmitAll(rng);
  if (HasFatalFailure()) return;

  // Kill moments, each drawn from one of three ranges: within the agent's first second (its
  // recovery), 1 to 4 seconds after its start (recovery, or runs and reports of commands it
  // had), up to 3 seconds after its first poll (acknowledgements, fetches, runs and reports).
  // The last kind waits for the first poll, which may take long after a restart; it is the
  // rarest so that the campaign stays short.
  const int kills = std::uniform_int_distribution<int>(20, 30)(rng);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> early(50, 999);
  std::uniform_int_distribution<int> later(1000, 4000);
  std::uniform_int_distribution<int> afterPoll(0, 3000);
  int done = 0;
  double firstPollSum = 0, firstPollMax = 0;
  int firstPolls = 0;
  StartAgent();
  for (; done < kills && SteadyClock::now() - began < kKillPhaseLimit; ++done) {
    const auto started = SteadyClock::now();
    NewPoll();  // polls answered to the agents before this one
    std::string when;
    const double draw = unit(rng);
    if (draw < 0.75) {
      const int after = draw < 0.35 ? early(rng) : later(rng);
      RunUntil(started + milliseconds(after));
      when = absl::StrCat(after, " ms after its start");
    } else {
      const int after = afterPoll(rng);
      RunUntil(started + kFirstPollLimit, true);
      const double toPoll = std::chrono::duration<double>(SteadyClock::now() - started).count();
      firstPollMax = std::max(firstPollMax, toPoll);
      firstPollSum += toPoll;
      ++firstPolls;
      RunUntil(SteadyClock::now() + milliseconds(after));
      when = absl::StrCat(after, " ms after its first poll");
    }
    // An agent that ended by itself is a failure; the campaign goes on with a new one.
    KillAgentOnly(absl::StrCat("before kill ", done + 1, " (", when, ")"));
    StartAgent();
  }
  const int finalsAtLastKill = AwaitFinals(std::chrono::seconds(0));
  const double killSeconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  AwaitFinals(kFinishLimit);
  StopAgent();
  const int leftOver = KillProcessesUnder(home_->dir());

  const json updates = Admin("GET", "/updates");
  const json acks = Admin("GET", "/acks");
  const std::map<std::string, int> overlaps = evidence_->Overlaps();

  Row row;
  row.mode = mode();
  row.seed = seed;
  row.commands = static_cast<int>(planned_.size());
  row.kills = done;
  row.firstPoll =
      absl::StrFormat("%.1f/%.1f", firstPolls ? firstPollSum / firstPolls : 0.0, firstPollMax);
  row.workers = workers;
  row.finalsAtLastKill = finalsAtLastKill;
  row.killSeconds = killSeconds;
  std::vector<std::string> noFinal, twice, startedTooOften, afterFinal, overlapping, ackedTooOften,
      wrongEnd, refused;
  for (const Planned& p : planned_) {
    const std::string name = absl::StrCat(p.tag, " (", KindName(p.kind), ", ", p.id, ")");
    const Outcome o = Collect(p.id, p.tag, updates, acks);
    const int overlapCount = overlaps.count(p.tag) ? overlaps.at(p.tag) : 0;
    const int starts = static_cast<int>(o.runs.startMs.size());
    row.finalUpdates += o.finalState ? 1 : 0;
    row.retriedFinals += o.retriedFinals;
    row.secondFinals += o.secondFinals;
    row.maxStarts = std::max(row.maxStarts, starts);
    row.startsAfterFinal += o.startsAfterFinal;
    row.overlaps += overlapCount;
    row.maxAcks = std::max({row.maxAcks, o.acks, o.cancelAcks});

    if (!o.finalState) {
      noFinal.push_back(absl::StrCat(name, ": no final report; started ", starts, " times"));
    } else if (std::optional<std::string> wrong = WrongEnd(p.kind, o)) {
      wrongEnd.push_back(absl::StrCat(name, ": ", *wrong));
    }
    if (o.secondFinals > 0) {
      twice.push_back(absl::StrCat(name, ": ", o.secondFinals,
                                   " final report(s) under a new retry token after the first (",
                                   o.finalState.value_or("?"), ")"));
    }
    if (starts > kMaxStarts) {
      startedTooOften.push_back(absl::StrCat(name, ": started ", starts, " times"));
    }
    if (o.startsAfterFinal > 0) {
      afterFinal.push_back(absl::StrCat(name, ": ", o.startsAfterFinal,
                                        " run(s) started after the service received its final "
                                        "report at ",
                                        o.finalMs, " ms; starts at ",
                                        absl::StrJoin(o.runs.startMs, ", "), " ms"));
    }
    if (overlapCount > 0) {
      overlapping.push_back(absl::StrCat(name, ": ", overlapCount,
                                         " run(s) found another run holding the lock; pids ",
                                         absl::StrJoin(o.runs.pids, ", ")));
    }
    if (o.acks > kMaxAcks || o.cancelAcks > kMaxAcks) {
      ackedTooOften.push_back(absl::StrCat(name, ": acknowledged ", o.acks,
                                           " times, its cancellation ", o.cancelAcks, " times"));
    }
    if (o.refused > 0) {
      refused.push_back(absl::StrCat(name, ": ", o.refused, " update(s) refused as invalid"));
    }
  }
  row.seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  rows_.push_back(row);
  PrintTable({row});
  std::printf("left-over script processes killed at the end: %d\n", leftOver);

  const std::string log = absl::StrCat("\nagent home: ", home_->dir(), "\n");
  EXPECT_EQ(done, kills) << "the kill phase ran out of time after " << done << " kills (first "
                         << "polls after a start took " << row.firstPoll << " s, average/longest)";
  EXPECT_TRUE(noFinal.empty())
      << noFinal.size() << " of " << planned_.size() << " commands have no final report after "
      << std::chrono::duration_cast<std::chrono::seconds>(kFinishLimit).count()
      << " s:" << Listed(noFinal) << log;
  EXPECT_TRUE(twice.empty()) << "commands reported final twice:" << Listed(twice);
  EXPECT_TRUE(startedTooOften.empty())
      << "commands started more than " << kMaxStarts << " times:" << Listed(startedTooOften);
  EXPECT_TRUE(afterFinal.empty()) << "commands started after their end:" << Listed(afterFinal);
  EXPECT_TRUE(overlapping.empty()) << "commands run twice at once:" << Listed(overlapping);
  EXPECT_TRUE(ackedTooOften.empty())
      << "commands acknowledged more than " << kMaxAcks << " times:" << Listed(ackedTooOften);
  EXPECT_TRUE(wrongEnd.empty()) << "final states that do not fit the command:" << Listed(wrongEnd);
  EXPECT_TRUE(refused.empty()) << "updates the service refused:" << Listed(refused);
}

INSTANTIATE_TEST_SUITE_P(ListingModes, CrashCampaignE2ETest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AcknowledgedCommandsListedAgain")
                                             : std::string("AcknowledgedCommandsNotListedAgain");
                         });

// --- windows: the service has acted, the agent dies before it hears the answer ---

class CrashWindowE2ETest : public CrashE2EBase {
 protected:
  // How long the service holds an answer back: the agent is killed well within it.
  static constexpr int kHoldMs = 8000;

  // Holds back (and then drops) the answer to the next request of `op`.
  void HoldNextAnswer(const std::string& op) {
    json fault = {{"op", op}, {"holdMs", kHoldMs}, {"dropAfter", true}, {"times", 1}};
    held_ = Admin("POST", "/faults", &fault).value("id", 0);
  }
  // Checks that the request of the held answer never got its answer (it is logged once the
  // hold is over).
  void ExpectHeldAnswerLost(const std::string& op) {
    absl::StatusOr<json> waited =
        cloud_->WaitRequests("op=" + op + "&status=0", 1, kHoldMs / 1000 + 10);
    ASSERT_TRUE(waited.ok()) << waited.status();
    int found = 0;
    for (const json& r : (*waited)["requests"]) {
      if (r.value("fault", 0) != held_) continue;
      ++found;
      EXPECT_EQ(r.value("heldStatus", 0), 200) << r.dump();
    }
    EXPECT_EQ(found, 1) << "no " << op << " request lost the held answer: " << waited->dump();
  }

  json Command(const std::string& id) { return Admin("GET", "/commands/" + sdk::PathEscape(id)); }
  // Waits up to `seconds` for the command's conditions; {"matched", "command"}.
  json Wait(const std::string& id, const e2e::LocalCloud::Conditions& conditions,
            int seconds = e2e::LocalCloud::kMaxWaitSeconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>(deadline - SteadyClock::now()).count();
      absl::StatusOr<json> answer = cloud_->WaitCommand(
          id, conditions,
          static_cast<int>(std::clamp<int64_t>(left, 0, e2e::LocalCloud::kMaxWaitSeconds)));
      EXPECT_TRUE(answer.ok()) << answer.status();
      if (!answer.ok()) return json{{"matched", false}, {"command", json::object()}};
      if (answer->value("matched", false) || left <= e2e::LocalCloud::kMaxWaitSeconds) {
        return *answer;
      }
    }
  }

  int held_ = 0;
};

// The service applies the acknowledgement, and the agent dies waiting for the answer. The
// service does not list the command again, so only the agent's own record can bring it back:
// after the restart it runs once and is reported once.
TEST_F(CrashWindowE2ETest, ACommandAcknowledgedWhileTheAgentDiesRunsOnceAfterTheRestart) {
  WriteConfig(1);
  const std::string id = Submit("a", evidence_->Script("a", 0, 0.1), kLongTimeLimitSeconds);
  HoldNextAnswer("ack");
  StartAgent();

  json acked = Wait(id, {{"minAcks", "1"}});
  ASSERT_TRUE(acked.value("matched", false)) << "the agent never acknowledged " << id << ":\n"
                                             << home_->Log();
  ASSERT_TRUE(KillAgentOnly("while its acknowledgement's answer was held"));
  ExpectHeldAnswerLost("ack");
  StartAgent();

  json done = Wait(id, {{"state", "terminal"}}, 40);
  EXPECT_TRUE(done.value("matched", false))
      << "the command acknowledged while the agent died got no final report after the restart "
         "(the service does not list acknowledged commands again): it was lost. Started "
      << evidence_->Read("a").startMs.size() << " times. Agent log:\n"
      << home_->Log();
  StopAgent();

  const Outcome o = Collect(id, "a", Admin("GET", "/updates?commandId=" + id),
                            Admin("GET", "/acks?commandId=" + id));
  EXPECT_EQ(o.runs.startMs.size(), 1u) << "runs of the command";
  EXPECT_EQ(o.finalReports, 1) << "final reports accepted";
  EXPECT_EQ(o.secondFinals, 0) << "final reports under a new retry token after the first";
  EXPECT_EQ(o.finalState.value_or("none"), "SUCCEEDED") << o.finalBody;
  EXPECT_LE(o.acks, kMaxAcks);
}

// The service applies the final report, and the agent dies waiting for the answer. After the
// restart the command is not run again; the service sees at most the same report again under
// the same retry token, never a second final report.
TEST_F(CrashWindowE2ETest, AFinalReportAppliedWhileTheAgentDiesIsNotRunOrReportedAgain) {
  WriteConfig(1);
  const std::string id = Submit("b", evidence_->Script("b", 0, 0.1), kLongTimeLimitSeconds);
  HoldNextAnswer("update");
  StartAgent();

  json finished = Wait(id, {{"state", "terminal"}});
  ASSERT_TRUE(finished.value("matched", false))
      << "the command got no final report (was a progress report held instead?): "
      << finished.dump() << "\n"
      << home_->Log();
  ASSERT_EQ(finished["command"]["updates"].size(), 1u)
      << "the held answer must be the final report's: " << finished["command"]["updates"].dump();
  ASSERT_TRUE(KillAgentOnly("while its final report's answer was held"));
  ExpectHeldAnswerLost("update");
  const std::string token = Text(finished["command"]["updates"][0], "retryToken");
  StartAgent();

  // Settled: the same report again (then nothing more may follow), or nothing within the wait.
  Wait(id, {{"minUpdates", "2"}}, 15);
  // Whatever the restarted agent still does with the command (a run, a report) happens before
  // an orderly stop ends.
  StopAgent();

  const json updates = Admin("GET", "/updates?commandId=" + id);
  const Outcome o = Collect(id, "b", updates, Admin("GET", "/acks?commandId=" + id));
  EXPECT_EQ(o.runs.startMs.size(), 1u)
      << "the command ran again after the service had received its final report; starts at "
      << absl::StrJoin(o.runs.startMs, ", ") << " ms, final report at " << o.finalMs << " ms";
  EXPECT_EQ(o.finalReports, 1);
  std::vector<std::string> all;
  for (const json& u : updates) all.push_back(BriefUpdate(u));
  EXPECT_EQ(o.secondFinals, 0) << "second final reports under new retry tokens; the updates:"
                               << Listed(all);
  for (size_t i = 1; i < updates.size(); ++i) {
    const json& u = updates[i];
    EXPECT_TRUE(u.value("duplicate", false) && Text(u, "retryToken") == token)
        << "after the final report (retry token " << token << ") only its retry may come; got "
        << BriefUpdate(u);
  }
  EXPECT_EQ(o.finalState.value_or("none"), "SUCCEEDED");
}

}  // namespace
}  // namespace tolvex
