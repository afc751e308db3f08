// Command execution and reporting end to end: the tolvex binary in cli mode runs commands that
// the local cloud double hands out, and each test checks what the command service received:
// the updates' lifecycle states, exit codes, messages and output, the content fetches and the
// acknowledgements. The agent runs with a sleep scale of 1/100, so its jitters take
// milliseconds and its progress reports come every 0.6 to 1.19 seconds. Every wait is a
// bounded wait for a condition of the local cloud (or of a file the agent writes); scripts
// that must stay running until the test has seen something wait for a release file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <set>

#include "plugins/tolvex/store/store.h"
#include "sdk/common/http.h"
#include "sdk/common/strings.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/cloud_expect.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The texts that reach the service in execution messages.
constexpr char kCanceled[] = "context canceled";
constexpr char kDeadline[] = "context deadline exceeded";
constexpr char kTimedOutNote[] = "execution status timedout";
constexpr char kCanceledNote[] = "execution status is canceled";
// Output and message cuts: characters kept before the "..." mark.
constexpr size_t kOutputChars = 1024;
constexpr size_t kMessageChars = 250;
// A run time as a duration text rounded to milliseconds: 0s, 12ms, 1.002s, 1m0.5s.
constexpr char kDurationPattern[] = "([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]+)?(ms|s)";

// In a list of expected errors: one error whose text is not checked (and not empty).
constexpr char kAnyError[] = "<any error>";

// Each run keeps well clear of every test's limit.
constexpr int kCommandTimeoutSeconds = 120;

class ExecutionE2ETest : public e2e::LocalCloudTest {
 protected:
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    absl::StatusOr<e2e::AgentHome> home = e2e::AgentHome::Make("execution_e2e_");
    ASSERT_TRUE(home.ok()) << home.status();
    home_.emplace(*std::move(home));
    e2e::AgentConfigOptions options;
    options.sleepScale = 0.01;
    absl::StatusOr<std::string> config = home_->WriteConfig(*cloud_, options);
    ASSERT_TRUE(config.ok()) << config.status();
    since_ = LastSeq();
  }
  void TearDown() override {
    agent_.reset();
    // Commands of a failed test must not reach the next test's agent.
    e2e::ExpireCommands(*cloud_, submitted_);
    cloud_->Admin("DELETE", "/faults").IgnoreError();
    if (HasFailure()) {
      std::fprintf(stderr, "agent state, configuration and log left in %s\n", home_->dir().c_str());
      return;
    }
    home_->Remove();
  }

  // --- the agent ---

  void StartAgent() {
    absl::StatusOr<std::unique_ptr<e2e::AgentProcess>> agent = e2e::AgentProcess::Start(*home_);
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
  }
  // An orderly stop: the agent must end with status 0.
  void StopAgent() {
    ASSERT_NE(agent_, nullptr);
    EXPECT_EQ(agent_->Terminate(), 0) << home_->Log();
    agent_.reset();
  }
  // The agent and its scripts die at once, as in a crash of the whole service.
  void KillAgent() {
    ASSERT_NE(agent_, nullptr);
    EXPECT_EQ(agent_->Kill(), 128 + SIGKILL);
    agent_.reset();
  }
  // Checks the agent's local record of a command, and that its waiting queue is empty. The
  // agent must not be running: it holds the store exclusively.
  void ExpectStored(const std::string& id, int32_t countRuns, store::CommandState state) {
    store::StoreOptions options;
    options.stateRoot = home_->state_root();
    absl::StatusOr<std::unique_ptr<store::CmdStore>> db = store::NewLocalStore(options);
    ASSERT_TRUE(db.ok()) << db.status();
    absl::StatusOr<std::vector<store::CommandHeader>> queue = (*db)->CommandWaitingGetBatch(100);
    ASSERT_TRUE(queue.ok()) << queue.status();
    EXPECT_THAT(*queue, IsEmpty());
    absl::StatusOr<std::optional<store::CommandHeader>> header = (*db)->CommandGet(id);
    ASSERT_TRUE(header.ok()) << header.status();
    ASSERT_TRUE(header->has_value());
    EXPECT_EQ((*header)->countruns(), countRuns);
    EXPECT_EQ((*header)->commandstate(), state);
  }

  // --- the local cloud ---

  json Admin(std::string_view method, const std::string& path, const json* body = nullptr) {
    return e2e::ExpectAdmin(*cloud_, method, path, body);
  }
  // Submits a command (the body of POST /commands) with the run's time limit unless given.
  std::string Submit(json body) {
    if (!body.contains("timeoutSeconds")) body["timeoutSeconds"] = kCommandTimeoutSeconds;
    json view = Admin("POST", "/commands", &body);
    if (!view.contains("id")) {
      ADD_FAILURE() << "submit refused: " << body.dump();
      return "";
    }
    submitted_.push_back(view["id"].get<std::string>());
    return submitted_.back();
  }
  std::string SubmitScript(const std::string& script) { return Submit({{"text", script}}); }
  void Cancel(const std::string& id) {
    Admin("POST", "/commands/" + sdk::PathEscape(id) + "/cancel");
  }
  json Command(const std::string& id) { return Admin("GET", "/commands/" + sdk::PathEscape(id)); }
  // Waits in the local cloud for the command's conditions; the command's view then.
  json Wait(const std::string& id, const e2e::LocalCloud::Conditions& conditions) {
    return e2e::ExpectCommand(*cloud_, id, conditions, home_->Log());
  }
  int64_t LastSeq() { return e2e::ExpectLastSeq(*cloud_); }
  // The request log since the test began, filtered by `query` (e.g. "op=getObject").
  json RequestsSinceStart(const std::string& query) {
    return Admin("GET", "/requests?" + query + "&since=" + std::to_string(since_));
  }
  // Stores an object; a URL that reads it.
  std::string PutObject(const std::string& bucket, const std::string& name,
                        const std::string& bytes) {
    absl::StatusOr<std::string> view =
        cloud_->AdminBytes("PUT", "/objects/" + ns() + "/" + bucket + "/" + name, &bytes);
    EXPECT_TRUE(view.ok()) << view.status();
    return json::parse(view.value_or("{}"), nullptr, false).value("parUrl", "");
  }
  std::string ns() const { return cloud_->Address("namespace"); }

  // --- files the scripts share with the test ---

  std::string File(const std::string& name) const { return home_->dir() + "/" + name; }
  void Release(const std::string& name) const { std::ofstream(File(name)) << "go\n"; }
  // A script line that waits until the test creates the file `name`.
  std::string AwaitRelease(const std::string& name) const {
    return "while [ ! -e " + File(name) + " ]; do sleep 0.05; done\n";
  }

  std::optional<e2e::AgentHome> home_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::vector<std::string> submitted_;
  int64_t since_ = 0;
};

// --- what one command's updates say ---

// The updates of a command view split into progress reports and final reports. Every update
// must have been accepted.
struct Reports {
  std::vector<json> interim;
  std::vector<json> finals;
  bool finalIsLast = false;
};

Reports SplitUpdates(const json& view) {
  Reports r;
  for (const json& u : view["updates"]) {
    EXPECT_EQ(u["status"], 200) << u.dump();
    if (u["body"]["lifecycleState"] == "IN_PROGRESS") {
      r.interim.push_back(u);
    } else {
      r.finals.push_back(u);
    }
  }
  r.finalIsLast =
      !view["updates"].empty() && view["updates"].back()["body"]["lifecycleState"] != "IN_PROGRESS";
  return r;
}

// <, > and & inside strings, as the agent writes JSON.
std::string EscapeAsAgent(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// An execution message: `errs` (in order; kAnyError matches any text) and, for a run that
// produced a result, its exit code and run time. A message whose JSON is longer than 250
// characters arrives cut to 250 characters followed by "..."; the texts here are ASCII, so
// characters are bytes.
void ExpectMessage(const std::string& message, const std::vector<std::string>& errs,
                   std::optional<int64_t> execExitCode) {
  SCOPED_TRACE("message " + message);
  json expected = json::object();
  if (!errs.empty()) expected["errs"] = errs;
  if (execExitCode) {
    expected["execExitCode"] = *execExitCode;
    expected["runtime"] = "";
  }
  json got = json::parse(message, nullptr, false);
  if (got.is_object()) {
    std::set<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.insert(k);
    std::set<std::string> wantKeys;
    for (const auto& [k, v] : expected.items()) wantKeys.insert(k);
    EXPECT_EQ(keys, wantKeys);
    if (!errs.empty() && got["errs"].is_array()) {
      ASSERT_EQ(got["errs"].size(), errs.size());
      for (size_t i = 0; i < errs.size(); ++i) {
        if (errs[i] == kAnyError) {
          EXPECT_NE(got["errs"][i].get<std::string>(), "");
        } else {
          EXPECT_EQ(got["errs"][i], errs[i]);
        }
      }
    }
    if (execExitCode) {
      EXPECT_EQ(got["execExitCode"], *execExitCode);
      EXPECT_THAT(got.value("runtime", ""), MatchesRegex(kDurationPattern));
    }
    EXPECT_LE(message.size(), kMessageChars);
    return;
  }
  // Cut: its head is the expected JSON's head, up to the first part that is not known here
  // (an unchecked error, the run time).
  ASSERT_EQ(message.size(), kMessageChars + 3);
  EXPECT_THAT(message, testing::EndsWith("..."));
  const std::string expectedText = EscapeAsAgent(expected.dump());
  size_t known =
      std::min(expectedText.find(EscapeAsAgent(kAnyError)), expectedText.find("\"runtime\""));
  known = std::min(known, kMessageChars);
  EXPECT_EQ(message.substr(0, known), expectedText.substr(0, known));
}

// The text output as sent inline: the first 1,024 characters and "..." when there are more.
std::string OutputHead(const std::string& head, const std::string& filler, size_t fillerCount) {
  std::string text = head;
  for (size_t i = 0; i < fillerCount; ++i) text += filler;
  return text;
}

// --- the outcome table ---

// One command per outcome of the reporting table, all given to one agent with one worker.
struct OutcomeRow {
  std::string name;
  json submit;                    // the body of POST /commands
  std::string lifecycleState;     // of the final update
  int64_t exitCode;               // of the final update's output details
  std::vector<std::string> errs;  // "{id}", "{os}" and "{rid}" are filled in later
  std::optional<int64_t> execExitCode;
  std::optional<std::string> text;  // the inline output, for the text kind
};

TEST_F(ExecutionE2ETest, EachOutcomeReachesTheServiceAsTheReportingTableSays) {
  // Storing the object makes the bucket "scripts" too.
  const std::string forbiddenUri = PutObject("scripts", "forbidden.sh", "echo never\n");
  // The object exists and its URL is valid; the service answers 403 all the same.
  json fault = {{"service", "objectstorage"},
                {"op", "parGet"},
                {"path", "/o/forbidden\\.sh$"},
                {"status", 403}};
  Admin("POST", "/faults", &fault);

  // 16 characters, then more than 1,024 two-byte characters: the head is cut by characters.
  const std::string head = "hello\nto-stderr\n";
  const std::string longOutput = OutputHead(head, "\xc3\xa9", kOutputChars - head.size()) + "...";

  std::vector<OutcomeRow> rows = {
      {"exit 0, output inline and cut",
       {{"text", "echo hello\necho to-stderr >&2\nprintf '\xc3\xa9%.0s' $(seq 1 1100)\n"}},
       "SUCCEEDED",
       0,
       {},
       0,
       longOutput},
      {"exit 3",
       {{"text", "echo partial\nexit 3\n"}},
       "FAILED",
       3,
       {"exit status 3"},
       3,
       "partial\n"},
      {"ended by a signal from outside",
       {{"text", "echo dying\nkill -KILL $$\n"}},
       "FAILED",
       0,
       {"signal: killed"},
       0,
       "dying\n"},
      {"time limit reached",
       {{"text", "echo begun\nsleep 60\necho never\n"}, {"timeoutSeconds", 1}},
       "TIMED_OUT",
       124,
       {kDeadline, kTimedOutNote},
       124,
       "begun\n"},
      {"script URL answers 403",
       {{"sourceUri", forbiddenUri}},
       "FAILED",
       1,
       {"failed to fetch command script via uri, commandid:{id}, url:{os}, status:403"},
       std::nullopt,
       ""},
      {"tuple names an unknown object",
       {{"tuple", {{"namespace", ns()}, {"bucket", "scripts"}, {"object", "missing.sh"}}}},
       "FAILED",
       1,
       {"Service error:ObjectNotFound. The object 'missing.sh' was not found in the bucket "
        "'scripts'. http status code: 404. Zvk request id: {rid}"},
       std::nullopt,
       ""},
      // Whatever the upload's error says, it fails the run that had succeeded.
      {"exit 0, output upload refused",
       {{"text", "echo fine\n"},
        {"outputTuple", {{"namespace", ns()}, {"bucket", "no-such-bucket"}, {"object", "out"}}}},
       "FAILED",
       1,
       {kAnyError},
       0,
       std::nullopt},
  };
  std::vector<std::string> ids;
  for (OutcomeRow& row : rows) ids.push_back(Submit(row.submit));

  StartAgent();
  std::vector<json> views;
  for (const std::string& id : ids) views.push_back(Wait(id, {{"state", "terminal"}}));
  StopAgent();

  // The request id that the service error carries: that of the failed GetObject.
  auto failedGetId = [&] {
    json failed = RequestsSinceStart("op=getObject&status=404");
    EXPECT_EQ(failed.size(), 1u) << failed.dump();
    return failed.empty() ? std::string() : failed[0].value("requestId", std::string());
  };
  const std::string objectStorage = cloud_->Address("objectstorage");

  for (size_t i = 0; i < rows.size(); ++i) {
    const OutcomeRow& row = rows[i];
    const json& view = views[i];
    SCOPED_TRACE(row.name + " " + ids[i]);
    std::vector<std::string> errs;
    for (std::string e : row.errs) {
      e = sdk::ReplaceAll(e, "{id}", ids[i]);
      e = sdk::ReplaceAll(e, "{os}", objectStorage);
      if (e.find("{rid}") != std::string::npos) e = sdk::ReplaceAll(e, "{rid}", failedGetId());
      errs.push_back(e);
    }

    EXPECT_EQ(view["lifecycleState"], row.lifecycleState);
    EXPECT_EQ(view["contentFetches"], 1);
    ASSERT_EQ(view["acks"].size(), 1u) << view["acks"].dump();
    Reports reports = SplitUpdates(view);
    ASSERT_EQ(reports.finals.size(), 1u) << view["updates"].dump();
    EXPECT_TRUE(reports.finalIsLast);
    for (const json& u : reports.interim) EXPECT_EQ(u["body"]["outputContent"]["exitCode"], 0);

    const json& body = reports.finals[0]["body"];
    EXPECT_EQ(body["instanceId"], cloud_->Address("instanceId"));
    const json& out = body["outputContent"];
    EXPECT_EQ(out["exitCode"], row.exitCode);
    ExpectMessage(out.value("message", ""), errs, row.execExitCode);
    if (row.text) {
      EXPECT_EQ(out["outputType"], "TEXT");
      EXPECT_EQ(out.value("text", ""), *row.text);
    }
  }

  {
    SCOPED_TRACE("refused upload");
    const Reports reports = SplitUpdates(views.back());
    ASSERT_EQ(reports.finals.size(), 1u);
    const json& out = reports.finals[0]["body"]["outputContent"];
    EXPECT_EQ(out["outputType"], "OBJECT_STORAGE_TUPLE");
    EXPECT_EQ(out["namespaceName"], ns());
    EXPECT_EQ(out["bucketName"], "no-such-bucket");
    EXPECT_EQ(out["objectName"], "out");
  }
}

// A cancellation reaches a running script, which is killed; a command cancelled while it
// waits behind the busy worker is never started.
TEST_F(ExecutionE2ETest, CancelStopsARunningScriptAndAQueuedCommandNeverStarts) {
  const std::string running =
      SubmitScript("echo started\n" + AwaitRelease("never") + "echo released\n");
  const std::string queued = SubmitScript("echo ran > " + File("queued-ran") + "\n");
  StartAgent();

  // The queued command is acknowledged and waits; the running one reports progress.
  Wait(queued, {{"minAcks", "1"}});
  Wait(running, {{"minUpdates", "1"}});

  Cancel(queued);
  // The agent stores the cancellation as soon as its acknowledgement is answered: long before
  // the next poll (at least 5 seconds on) brings the next cancellation.
  Wait(queued, {{"minAcks", "2"}});
  EXPECT_EQ(Command(queued)["contentFetches"], 0);

  Cancel(running);
  json ran = Wait(running, {{"state", "terminal"}});
  json never = Wait(queued, {{"state", "terminal"}});
  StopAgent();

  {
    SCOPED_TRACE("cancelled while running");
    EXPECT_EQ(ran["lifecycleState"], "CANCELED");
    ASSERT_EQ(ran["acks"].size(), 2u);
    EXPECT_EQ(ran["acks"][1]["isAckForCancel"], true);
    Reports reports = SplitUpdates(ran);
    ASSERT_EQ(reports.finals.size(), 1u);
    EXPECT_TRUE(reports.finalIsLast);
    const json& out = reports.finals[0]["body"]["outputContent"];
    EXPECT_EQ(out["exitCode"], 130);
    ExpectMessage(out.value("message", ""), {kCanceled, kCanceledNote}, 130);
    EXPECT_EQ(out.value("text", ""), "started\n");
  }
  {
    SCOPED_TRACE("cancelled before start");
    EXPECT_EQ(never["lifecycleState"], "CANCELED");
    ASSERT_EQ(never["acks"].size(), 2u);
    EXPECT_EQ(never["acks"][1]["isAckForCancel"], true);
    Reports reports = SplitUpdates(never);
    EXPECT_THAT(reports.interim, IsEmpty());
    ASSERT_EQ(reports.finals.size(), 1u);
    const json& out = reports.finals[0]["body"]["outputContent"];
    EXPECT_EQ(out["exitCode"], 1);
    ExpectMessage(out.value("message", ""), {kCanceled, kCanceledNote}, std::nullopt);
    EXPECT_EQ(out.value("text", ""), "");
    // Its content was fetched when the worker took it; nothing ran.
    EXPECT_EQ(never["contentFetches"], 1);
    EXPECT_FALSE(std::ifstream(File("queued-ran")).good());
  }
}

// A script that runs longer than the progress interval reports IN_PROGRESS, with its output so
// far, before its result.
TEST_F(ExecutionE2ETest, ALongRunReportsProgressBeforeItsResult) {
  const std::string id =
      SubmitScript("echo started\n" + AwaitRelease("release") + "echo finished\n");
  StartAgent();

  json first = Wait(id, {{"minUpdates", "1"}});
  ASSERT_FALSE(first["updates"].empty());
  const json& progress = first["updates"][0]["body"];
  EXPECT_EQ(progress["lifecycleState"], "IN_PROGRESS");
  EXPECT_EQ(progress["instanceId"], cloud_->Address("instanceId"));
  EXPECT_EQ(progress["outputContent"]["outputType"], "TEXT");
  EXPECT_EQ(progress["outputContent"]["exitCode"], 0);
  EXPECT_EQ(progress["outputContent"]["text"], "started\n");
  json note = json::parse(progress["outputContent"].value("message", ""), nullptr, false);
  ASSERT_TRUE(note.is_object()) << progress.dump();
  EXPECT_EQ(note.size(), 1u) << note.dump();
  const std::string script = home_->state_root() + "/commands/wd/" + id + "/script.sh";
  EXPECT_THAT(note.value("in_progress", ""),
              MatchesRegex("\\[bash -c " + script +
                           "\\] \\(/[^)]*bash\\) \\(pid: [1-9][0-9]*\\) "
                           "has been running for " +
                           kDurationPattern));

  Release("release");
  json done = Wait(id, {{"state", "terminal"}});
  StopAgent();

  EXPECT_EQ(done["lifecycleState"], "SUCCEEDED");
  Reports reports = SplitUpdates(done);
  EXPECT_GE(reports.interim.size(), 1u);
  ASSERT_EQ(reports.finals.size(), 1u);
  EXPECT_TRUE(reports.finalIsLast);
  for (const json& u : reports.interim) {
    EXPECT_EQ(u["body"]["outputContent"]["exitCode"], 0);
    EXPECT_THAT(u["body"]["outputContent"].value("text", ""), StartsWith("started\n"));
  }
  const json& out = reports.finals[0]["body"]["outputContent"];
  EXPECT_EQ(out["outputType"], "TEXT");
  EXPECT_EQ(out["exitCode"], 0);
  ExpectMessage(out.value("message", ""), {}, 0);
  EXPECT_EQ(out.value("text", ""), "started\nfinished\n");
}

// The agent dies in the middle of a run (its scripts with it). Started again, it finds the
// command still in progress in its queue and runs it again: the service sees a second content
// fetch and one result, whose output holds both runs' output (the output file is appended to);
// the command is not acknowledged again, and the agent has counted two runs.
TEST_F(ExecutionE2ETest, ACommandCutShortByACrashRunsAgainAfterTheRestart) {
  const std::string runs = File("runs");
  const std::string id = SubmitScript("n=$(cat " + runs +
                                      " 2>/dev/null || echo 0)\n"
                                      "n=$((n + 1))\n"
                                      "echo $n > " +
                                      runs +
                                      "\n"
                                      "echo run $n\n"
                                      "if [ $n -eq 1 ]; then\n" +
                                      AwaitRelease("never") +
                                      "fi\n"
                                      "echo done\n");
  StartAgent();
  Wait(id, {{"minUpdates", "1"}});
  KillAgent();
  json cut = Command(id);
  EXPECT_EQ(cut["lifecycleState"], "IN_PROGRESS");
  EXPECT_EQ(cut["contentFetches"], 1);

  StartAgent();
  json view = Wait(id, {{"state", "terminal"}});
  StopAgent();

  EXPECT_EQ(view["lifecycleState"], "SUCCEEDED");
  EXPECT_EQ(view["contentFetches"], 2);
  ASSERT_EQ(view["acks"].size(), 1u) << view["acks"].dump();
  Reports reports = SplitUpdates(view);
  ASSERT_EQ(reports.finals.size(), 1u) << view["updates"].dump();
  EXPECT_TRUE(reports.finalIsLast);
  const json& out = reports.finals[0]["body"]["outputContent"];
  EXPECT_EQ(out["exitCode"], 0);
  ExpectMessage(out.value("message", ""), {}, 0);
  EXPECT_EQ(out.value("text", ""), "run 1\nrun 2\ndone\n");

  ExpectStored(id, 2, store::CommandState::SUCCEEDED);
}

// A command that never gets to finish is started at most four times; the fifth start of the
// agent records it as FAILED without running it, and the service hears nothing of that.
TEST_F(ExecutionE2ETest, ACommandIsStartedAtMostFourTimes) {
  const std::string id = SubmitScript("echo run\n" + AwaitRelease("never"));
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t before = Command(id)["updates"].size();
    StartAgent();
    // This run reports progress: the script runs.
    Wait(id, {{"minUpdates", std::to_string(before + 1)}});
    KillAgent();
    EXPECT_EQ(Command(id)["contentFetches"], run);
  }
  const json before = Command(id);

  StartAgent();
  const std::string marked = "marking command: " + id + ", state: FAILED as done";
  EXPECT_TRUE(e2e::PollUntil([&] { return home_->Log().find(marked) != std::string::npos; },
                             std::chrono::seconds(e2e::LocalCloud::kMaxWaitSeconds)))
      << home_->Log();
  // An orderly stop lets every job in progress finish: a run or report would show below.
  StopAgent();

  const json after = Command(id);
  EXPECT_EQ(after["contentFetches"], 4) << "never fetched or started a fifth time";
  // The service learns the end: one final FAILED report saying why.
  const Reports reports = SplitUpdates(after);
  ASSERT_EQ(reports.finals.size(), 1u) << after["updates"].dump();
  EXPECT_EQ(after["updates"].size(), before["updates"].size() + 1);
  EXPECT_EQ(after["lifecycleState"], "FAILED");
  const json& out = reports.finals[0]["body"]["outputContent"];
  EXPECT_EQ(out["exitCode"], 1);
  EXPECT_THAT(out.value("message", ""), HasSubstr("command was started 4 times without finishing"));
  ASSERT_EQ(after["acks"].size(), 1u);

  ExpectStored(id, 4, store::CommandState::FAILED);
}

}  // namespace
}  // namespace tolvex
