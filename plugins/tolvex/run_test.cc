/*
 * Tests the running of a fetched command, mostly through processExecution over the
 * fakes::ExecutionTest fixture, by checking what the service receives, what the store keeps and
 * which files a run leaves. The pure parts come first: the time limit read from a content record,
 * and which file texts count as a deployment manifest. The RunTest cases then cover each way a
 * command can end, the stored final report and its resend, ending a survivor of an earlier run, a
 * start the store refuses, and a cancel that arrives during the fetch. ClockedRunTest runs
 * processExecution on a thread of its own against a fake clock, so that cancel, deadline and
 * progress timing can be driven step by step. FakeCancelRegistry stands in for the scheduler's
 * cancel cache and records how many registrations a run makes.
 */
#include "plugins/tolvex/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/deploy.h"
#include "plugins/tolvex/execution_test_util.h"
#include "plugins/tolvex/executor/process_identity.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

using store::CommandState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The scheduler's cancel cache, with a record of what was registered.
class FakeCancelRegistry final : public CancelRegistry {
 public:
  // A later put for the same id replaces the earlier entry, but every put is counted, so puts()
  // gives the registrations made over a run while size() gives only those still held.
  void putCancel(const std::string& commandId, std::function<void()> cancel) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[commandId] = std::move(cancel);
    ++puts_;
  }
  // Removes the entry as it hands it out, so each cancel function is given out at most once; an id
  // with no entry gives an empty function, which callers test before calling it.
  std::function<void()> takeCancel(const std::string& commandId) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(commandId);
    if (it == entries_.end()) return nullptr;
    std::function<void()> fn = std::move(it->second);
    entries_.erase(it);
    return fn;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  int puts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return puts_;
  }

 private:
  // Mutable so the const accessors can lock it; the lock matters because the clocked tests take
  // cancels on the test thread while the worker thread registers and removes them.
  mutable std::mutex mu_;
  std::map<std::string, std::function<void()>> entries_;
  int puts_ = 0;
};

// ------------------------------------------------------------------ pure parts

TEST(ExecutionTimeLimitTest, FromTheContentRecord) {
  struct Case {
    // std::nullopt stands for a content record that carries no time limit.
    std::optional<int64_t> seconds;
    base::Duration want;
  };
  // Values of zero or less give no run time at all, so -5 maps to zero, and int64 max seconds is
  // too large for a duration and is held at Duration::max.
  const std::vector<Case> cases = {
      {std::nullopt, kDefaultExecutionTimeOut},
      {0, base::Duration::zero()},
      {-5, base::Duration::zero()},
      {1, 1s},
      {3600, 1h},
      {std::numeric_limits<int64_t>::max(), base::Duration::max()},
  };
  for (const Case& c : cases) {
    InstanceAgentCommandContentInfo content;
    content.ExecutionTimeOutInSeconds = c.seconds;
    EXPECT_EQ(executionTimeLimit(content), c.want) << c.seconds.value_or(-999);
  }
  // Pins the default to one hour, which NoTimeLimitInTheContentMeansOneHour relies on when it
  // advances the fake clock.
  EXPECT_EQ(kDefaultExecutionTimeOut, 1h);
}

TEST(DeploymentDetectionTest, OnlyAnObjectWithANonEmptyDeploymentId) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // Only a top-level JSON object whose deploymentId is a non-empty string, and whose other members
  // all have their expected types, counts as a manifest; anything else is run as a script.
  const std::vector<Case> cases = {
      {R"({"deploymentId":"dep1"})", "dep1"},
      {" \n\t{\"pipelineId\":\"p\",\"deploymentId\":\"dep2\",\"deploymentSpec\":{\"steps\":[]}}\n",
       "dep2"},
      {R"({"deploymentId":"dep3","artifacts":{"items":[{"deploymentId":""}]}})", "dep3"},
      {R"({"deploymentId":""})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"deploymentId":null})", std::nullopt},
      {R"({"deploymentId":5})", std::nullopt},
      {R"({"deploymentId":["dep"]})", std::nullopt},
      {R"({"deploymentId":{"id":"dep"}})", std::nullopt},
      {R"({"stage":{"deploymentId":"nested"}})", std::nullopt},
      // A repeated deploymentId counts with its last value, as the manifest parser reads it.
      {R"({"deploymentId":5,"stageId":"s","deploymentId":"dep8"})", "dep8"},
      {R"({"deploymentId":{"id":1},"deploymentId":"dep9"})", "dep9"},
      {R"({"deploymentId":"dep","deploymentId":5})", std::nullopt},
      {R"({"deploymentId":"dep","deploymentId":null})", std::nullopt},
      {R"([{"deploymentId":"dep"}])", std::nullopt},
      {R"({"deploymentId":"dep"} trailing)", std::nullopt},
      {R"({"deploymentId":"dep")", std::nullopt},
      {"#!/bin/bash\necho '{\"deploymentId\":\"dep\"}'\n", std::nullopt},
      {"{ echo grouped; }\n", std::nullopt},
      {"", std::nullopt},
      // A member of the wrong JSON type anywhere fails the manifest: the content is a script.
      {R"({"deploymentId":"dep4","stageId":5})", std::nullopt},
      {R"({"deploymentId":"dep5","deploymentSpec":{"steps":"echo"}})", std::nullopt},
      {R"({"deploymentId":"dep6","deploymentSpec":{"timeoutInSeconds":1.5}})", std::nullopt},
      {R"({"deploymentId":"dep7","artifacts":{"items":[{"artifactSource":7}]}})", std::nullopt},
  };
  // One file is rewritten for each case, so every case reads only its own text.
  testing_util::TempDir dir("tolvex-run");
  const std::string path = dir.Path("script.sh");
  for (const Case& c : cases) {
    testing_util::WriteFile(path, c.text);
    std::optional<clouddeploy::DeploymentManifest> got = isCodeDeployContent(path);
    EXPECT_EQ(got.has_value(), c.id.has_value()) << c.text;
    if (got && c.id) {
      EXPECT_EQ(got->DeploymentId, *c.id) << c.text;
    }
  }
  // An unreadable path gives no manifest, so such content falls through to the script path rather
  // than failing the detection.
  EXPECT_FALSE(isCodeDeployContent("/nonexistent/tolvex/script.sh").has_value());
}

// ------------------------------------------------------------------ what the service sees

class RunTest : public fakes::ExecutionTest {
 public:
  // Serves as the command id, and with it as the name of the command's working directory and
  // output file.
  static constexpr char kId[] = "zrid1.cmd.zr1.phx.run";

  // PutHeader stores the header, with the requested-cancel flag, before processing, because
  // executeCommand reads the header back from the store just before it starts anything.
  ExecutionOutcome Process(bool requestedCancel = false) {
    return processExecution(deps_, cancels_, PutHeader(kId, requestedCancel));
  }

  // The message of the last update, parsed.
  nlohmann::json LastMessage() {
    // The message is a JSON document carried as a string inside outputContent, so it is parsed a
    // second time.
    return nlohmann::json::parse(LastUpdate()["outputContent"]["message"].get<std::string>());
  }

  // Passed to each run, so that size() and puts() can be checked after it ends.
  FakeCancelRegistry cancels_;
};

TEST_F(RunTest, OutcomesAsTheServiceSeesThem) {
  struct Case {
    std::string name;
    std::function<void(RunTest&)> setUp;
    bool requestedCancel;
    CommandState state;
    int64_t exitCode;
    std::vector<std::string> keys;  // of the message, in order
    std::vector<std::string> errs;  // prefixes of the errs texts
    bool started;                   // a process ran (an output file exists)
  };
  // Worked examples: a cancel before start gives exit code 1 with no execExitCode, since no
  // process ran; a zero time limit gives TIMED_OUT with exit code 124.
  const std::vector<Case> cases = {
      {"script exited 0",
       [](RunTest& t) { t.SetContent(fakes::ContentJson(kId, fakes::TextSource("echo hello"))); },
       false,
       CommandState::SUCCEEDED,
       0,
       {"execExitCode", "runtime"},
       {},
       true},
      {"script exited 3",
       [](RunTest& t) {
         t.SetContent(fakes::ContentJson(kId, fakes::TextSource("echo bad >&2; exit 3")));
       },
       false,
       CommandState::FAILED,
       3,
       {"errs", "execExitCode", "runtime"},
       {"exit status 3"},
       true},
      {"script ended by a signal from outside",
       [](RunTest& t) {
         // Kills the bash process itself, so there is no exit status: the report carries exit code
         // 0 and the signal as its error.
         t.SetContent(fakes::ContentJson(kId, fakes::TextSource("kill -KILL $$")));
       },
       false,
       CommandState::FAILED,
       0,
       {"errs", "execExitCode", "runtime"},
       {"signal: killed"},
       true},
      {"time limit of 0 seconds",
       [](RunTest& t) {
         // The last argument is the time limit in seconds; a limit of 0 kills the script at once.
         t.SetContent(fakes::ContentJson(kId, fakes::TextSource("sleep 30"), nullptr, 0));
       },
       false,
       CommandState::TIMED_OUT,
       124,
       {"errs", "execExitCode", "runtime"},
       {"context deadline exceeded", "execution status timedout"},
       true},
      {"no script in the working directory",
       [](RunTest& t) {
         // An unknown source type writes no script, but creating the working directory lets the
         // output file open, so bash starts and exits 127 on the missing script.
         t.SetContent(fakes::ContentJson(kId, {{"sourceType", "UNKNOWN_SOURCE"}}));
         std::filesystem::create_directories(t.Path("commands/wd/") + kId);
       },
       false,
       CommandState::FAILED,
       127,
       {"errs", "execExitCode", "runtime"},
       {"exit status 127"},
       true},
      {"no working directory: the output file cannot be made",
       [](RunTest& t) {
         // Without the working directory the output file cannot be opened, so no process starts
         // and the error begins with the failed open.
         t.SetContent(fakes::ContentJson(kId, {{"sourceType", "UNKNOWN_SOURCE"}}));
       },
       false,
       CommandState::FAILED,
       1,
       {"errs"},
       {"open "},
       false},
      {"JSON without deploymentId is run by bash",
       [](RunTest& t) {
         // An empty deploymentId is not a manifest, so bash runs the JSON text as a command, finds
         // no command of that name, and exits 127.
         t.SetContent(fakes::ContentJson(kId, fakes::TextSource(R"({"deploymentId":""})")));
       },
       false,
       CommandState::FAILED,
       127,
       {"errs", "execExitCode", "runtime"},
       {"exit status 127"},
       true},
      {"cancelled before start",
       [](RunTest& t) { t.SetContent(fakes::ContentJson(kId, fakes::TextSource("echo no"))); },
       true,
       CommandState::CANCELED,
       1,
       {"errs"},
       {"context canceled", "execution status is canceled"},
       false},
      {"content call failed",
       [](RunTest& t) { t.SetContent(R"({"code":"InternalError","message":"boom"})", 500); },
       false,
       CommandState::FAILED,
       1,
       {"errs"},
       {"Service error:InternalError. boom."},
       false},
      {"script download failed",
       [](RunTest& t) {
         // The expected error keeps only the scheme and host of the source URI, not its path.
         t.SetContent(
             fakes::ContentJson(kId, {{"sourceType", "OBJECT_STORAGE_URI"},
                                      {"sourceUri", "https://objects.localhost/p/secret/o/s.sh"}}));
         // The download goes through the pre-authenticated transport, which answers 403 here.
         t.preauthTransport_->Push(sdk::FakeTransport::Response(403, "denied"));
       },
       false,
       CommandState::FAILED,
       1,
       {"errs"},
       {"failed to fetch command script via uri, commandid:" + std::string(kId) +
        ", url:https://objects.localhost, status:403"},
       false},
      {"deployment manifest",
       [](RunTest& t) {
         // Detected as a manifest, but it fails for lack of a deploymentSpec before any process
         // starts, so no output file is made.
         t.SetContent(fakes::ContentJson(
             kId, fakes::TextSource(R"({"deploymentId":"dep-1","stageId":"s"})")));
       },
       false,
       CommandState::FAILED,
       1,
       {"errs"},
       {"deployment dep-1 has no deploymentSpec"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the output-file check and the no-directory case both start
    // from nothing.
    std::filesystem::remove_all(Path("commands/wd"));
    c.setUp(*this);
    ExecutionOutcome outcome = Process(c.requestedCancel);

    EXPECT_EQ(outcome.state, c.state);
    // Every case's report reaches the service; only the command's outcome differs.
    EXPECT_TRUE(outcome.reportError.ok()) << outcome.reportError;
    nlohmann::json body = LastUpdate();
    EXPECT_EQ(body["lifecycleState"], cmdproto::CommandStateName(c.state));
    EXPECT_EQ(body["outputContent"]["exitCode"], c.exitCode);
    nlohmann::json message = LastMessage();
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys in sorted order by default, so the order checked here is
    // alphabetical, not the order of insertion.
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAreArray(c.keys));
    if (message.contains("execExitCode")) {
      EXPECT_EQ(message["execExitCode"], c.exitCode);
    }
    // Reads as empty when the message has no errs member, as in the success case.
    std::vector<std::string> errs = message.value("errs", std::vector<std::string>{});
    ASSERT_EQ(errs.size(), c.errs.size());
    for (size_t i = 0; i < errs.size(); ++i) EXPECT_THAT(errs[i], ::testing::StartsWith(c.errs[i]));
    // The presence of the output file stands in for "a process was started".
    EXPECT_EQ(std::filesystem::exists(OutputPath(kId)), c.started);
    // Whichever way the run ended, it left the cancel registry.
    EXPECT_EQ(cancels_.size(), 0u);
  }
}

TEST_F(RunTest, OutputGoesInlineWithTheUpdate) {
  // Writes to both streams and prints $0, so the test can see that the two streams share one file
  // and what bash reports as the script's name.
  SetContent(fakes::ContentJson(kId, fakes::TextSource("echo out; echo err >&2; echo $0")));
  ExecutionOutcome outcome = Process();
  EXPECT_EQ(outcome.state, CommandState::SUCCEEDED);
  // Standard output and standard error in one file; without an interpreter line the file runs
  // as a shell script of its own.
  EXPECT_EQ(LastUpdate()["outputContent"]["text"], "out\nerr\n" + ScriptPath(kId) + "\n");
  // Cancellable from the moment the command is taken: during the fetch, then the run.
  EXPECT_EQ(cancels_.puts(), 2);
  // Both registrations were removed again once the run ended.
  EXPECT_EQ(cancels_.size(), 0u);
}

TEST_F(RunTest, DeploymentContentNeverReachesBash) {
  SetContent(fakes::ContentJson(
      kId, fakes::TextSource(R"({"deploymentId":"dep-9","stageId":"stage-1"})")));
  store::CommandHeader header = PutHeader(kId);
  // The content is fetched first, as processExecution would, so that executeCommand can be called
  // directly with one registration only.
  auto [content, err] = fetchCommand(deps_, header, base::Context::Background(deps_.clock()));
  ASSERT_TRUE(err.ok()) << err;
  auto [result, runErr] = executeCommand(deps_, cancels_, header, *content);
  EXPECT_FALSE(result.has_value());
  // The deployment runner rejects the manifest with kInvalidArgument and no result, which means no
  // process was started.
  EXPECT_EQ(runErr.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(runErr.message()), HasSubstr("has no deploymentSpec"));
  EXPECT_FALSE(std::filesystem::exists(OutputPath(kId)));
  // A single registration, for the run only, since this test skips processExecution's fetch
  // registration.
  EXPECT_EQ(cancels_.puts(), 1);
  EXPECT_EQ(cancels_.size(), 0u);
  EXPECT_TRUE(log_.Has("executing manifest content at " + ScriptPath(kId)));
}

TEST_F(RunTest, UnreadableRecordStartsNothing) {
  SetContent(fakes::ContentJson(kId, fakes::TextSource("echo no")));
  store::CommandHeader header;
  // The header is never stored, so the CommandGet inside executeCommand finds nothing.
  header.set_commandid(kId);  // never stored
  // The sequence id shows up as seq in the log line checked below.
  header.set_autosequenceid(12);
  auto [content, err] = fetchCommand(deps_, header, base::Context::Background(deps_.clock()));
  ASSERT_TRUE(err.ok()) << err;
  auto [result, runErr] = executeCommand(deps_, cancels_, header, *content);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(runErr.message(), std::string("failed to get command state ") + kId);
  EXPECT_TRUE(log_.Has("failed to get state for seq:12, id:" + std::string(kId)));
  // Registered before the header is read (so that no cancel is missed), and removed again.
  EXPECT_EQ(cancels_.puts(), 1);
  EXPECT_EQ(cancels_.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(OutputPath(kId)));
}

TEST_F(RunTest, FinalStateIsStoredWithItsReportBeforeTheReportIsSent) {
  SetContent(fakes::ContentJson(kId, fakes::TextSource("echo done")));
  // Each 500 answers one PUT attempt; the four attempts below all fail, so the report is never
  // delivered.
  QueueUpdateStatuses({500, 500, 500, 500});
  ExecutionOutcome outcome = Process();
  EXPECT_EQ(outcome.state, CommandState::SUCCEEDED);
  EXPECT_FALSE(outcome.reportError.ok());
  EXPECT_TRUE(outcome.stored) << "stored although no attempt reached the service";
  // The terminal state was stored together with its report although no attempt reached the
  // service.
  EXPECT_EQ((*store_->CommandGet(kId))->commandstate(), CommandState::SUCCEEDED);
  auto record = nlohmann::json::parse(**store_->CommandRunGet(kId));
  EXPECT_EQ(record["lifecycleState"], "SUCCEEDED");
  // The same retry token is sent with every attempt and again with the resend, so all of them
  // carry one report.
  const std::string token = record["ZvkRetryToken"].get<std::string>();
  ASSERT_FALSE(token.empty());
  std::vector<sdk::RecordedRequest> puts = ServiceRequests("PUT");
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& put : puts) EXPECT_EQ(put.header.Get("zvk-retry-token"), token);

  // After a restart the stored report goes out again as a retry of the same report.
  ASSERT_TRUE(resendFinalReport(deps_, **store_->CommandGet(kId)).ok());
  // The resend adds exactly one PUT to the four failed attempts.
  puts = ServiceRequests("PUT");
  ASSERT_EQ(puts.size(), 5u);
  EXPECT_EQ(puts.back().header.Get("zvk-retry-token"), token);
  EXPECT_EQ(nlohmann::json::parse(puts.back().body)["lifecycleState"], "SUCCEEDED");
}

// In each case resendFinalReport succeeds but sends nothing, because there is no stored final
// report matching the header.
TEST_F(RunTest, OnlyAStoredFinalReportIsSentAgain) {
  struct Case {
    const char* name;
    std::string record;  // empty: none
  };
  const Case cases[] = {
      {"no record", ""},
      {"interim report", R"({"InstanceAgentCommandId":"x","lifecycleState":"IN_PROGRESS",)"
                         R"("ZvkRetryToken":"t1"})"},
      {"final report without a token", R"({"lifecycleState":"SUCCEEDED","ZvkRetryToken":null})"},
      {"report of another state", R"({"lifecycleState":"FAILED","ZvkRetryToken":"t2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own id (the kId plus the case index 0 to 3), so records from earlier
    // cases cannot match.
    const std::string id = std::string(kId) + "." + std::to_string(&c - cases);
    store::CommandHeader h = PutHeader(id);
    // The header is SUCCEEDED, so the FAILED record in the last case belongs to another state.
    h.set_commandstate(CommandState::SUCCEEDED);
    ASSERT_TRUE(store_->CommandPut(h).ok());
    if (!c.record.empty()) {
      ASSERT_TRUE(store_->CommandRunPut(id, c.record).ok());
    }
    EXPECT_TRUE(resendFinalReport(deps_, h).ok());
  }
  EXPECT_THAT(ServiceRequests("PUT"), ::testing::IsEmpty());
}

TEST_F(RunTest, EarlierRunStillRunningIsEndedBeforeTheCommandRunsAgain) {
  // A script process that outlived an agent killed while it ran.
  pid_t survivor = fork();
  ASSERT_GE(survivor, 0);
  if (survivor == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child's identity is encoded into the process record below, the form in which a run records
  // its process.
  absl::StatusOr<executor::ProcessIdentity> id = executor::IdentifyProcess(survivor);
  ASSERT_TRUE(id.ok()) << id.status();
  PutHeader(kId);
  ASSERT_TRUE(store_
                  ->UpdateCommand(kId,
                                  [&](store::CmdStore::CommandTxn& txn) {
                                    // One counted start plus a process record make the store look
                                    // as if an earlier run had started and never finished.
                                    txn.header.set_countruns(1);
                                    txn.processRecord = R"({"picks":1,"process":)" +
                                                        executor::EncodeProcessIdentity(*id) + "}";
                                    return absl::OkStatus();
                                  })
                  .ok());
  SetContent(fakes::ContentJson(kId, fakes::TextSource("echo second")));
  ExecutionOutcome outcome = processExecution(deps_, cancels_, **store_->CommandGet(kId));
  EXPECT_EQ(outcome.state, CommandState::SUCCEEDED);

  int status = 0;
  // Reaping the child shows how it ended: by SIGKILL, sent before the second run started.
  ASSERT_EQ(waitpid(survivor, &status, 0), survivor);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(log_.Has("ended the earlier run of command " + std::string(kId) + " (pid " +
                       std::to_string(survivor) + ")"));
  // The new start is counted on top of the earlier one, so the count goes from 1 to 2.
  EXPECT_EQ((*store_->CommandGet(kId))->countruns(), 2);
  auto record = nlohmann::json::parse(**store_->CommandProcessGet(kId));
  // The picks member is kept as it was, while the process member is replaced by the new run's
  // process.
  EXPECT_EQ(record["picks"], 1);
  EXPECT_NE(record["process"]["pid"], survivor) << "the new run's process is recorded";
}

TEST_F(RunTest, StartThatCannotBeRecordedRunsNothingAndIsTakenAgainLater) {
  store::CommandHeader header = PutHeader(kId);
  SetContent(fakes::ContentJson(kId, fakes::TextSource("touch " + Path("ran"))));
  // Every store write now fails, so the start cannot be counted and executeCommand refuses to run
  // the script.
  store_->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  ExecutionOutcome outcome = processExecution(deps_, cancels_, header);
  // Writes are allowed again before the checks, so the store behaves normally for the rest of the
  // test.
  store_->FailWrites(absl::OkStatus());
  EXPECT_TRUE(outcome.retryLater);
  EXPECT_FALSE(outcome.stored);
  EXPECT_FALSE(std::filesystem::exists(Path("ran"))) << "the script never ran";
  EXPECT_THAT(ServiceRequests("PUT"), ::testing::IsEmpty()) << "nothing reported";
  // The refused start was not counted, so a later pick of the command starts from a clean count.
  EXPECT_EQ((*store_->CommandGet(kId))->countruns(), 0);
  EXPECT_EQ(cancels_.size(), 0u);
}

TEST_F(RunTest, CancelDuringTheContentFetchStartsNothing) {
  // The handler runs while the content is being fetched and takes the cancel that processExecution
  // registered for the fetch.
  SetContentHandler([this](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
    // The poll thread's cancel handler, while the content is being fetched.
    if (std::function<void()> cancel = cancels_.takeCancel(kId)) cancel();
    return sdk::FakeTransport::Response(
        200, fakes::ContentJson(kId, fakes::TextSource("touch " + Path("ran"))), {});
  });
  ExecutionOutcome outcome = Process();
  EXPECT_EQ(outcome.state, CommandState::CANCELED);
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
  // The cancel won before any start was recorded, so the run count stays 0 and the file is never
  // touched.
  EXPECT_EQ((*store_->CommandGet(kId))->countruns(), 0);
  EXPECT_EQ(LastUpdate()["lifecycleState"], "CANCELED");
}

TEST_F(RunTest, CommandFailedByTheRunLimitIsReported) {
  store::CommandHeader h = PutHeader(kId);
  // Fails a command that is not to be started again, with the reason carried inside the report's
  // message.
  ExecutionOutcome outcome =
      failUnfinishedCommand(deps_, h, "command was started 4 times without finishing");
  EXPECT_EQ(outcome.state, CommandState::FAILED);
  EXPECT_TRUE(outcome.stored);
  EXPECT_TRUE(outcome.reportError.ok()) << outcome.reportError;
  EXPECT_EQ((*store_->CommandGet(kId))->commandstate(), CommandState::FAILED);
  nlohmann::json update = LastUpdate();
  EXPECT_EQ(update["lifecycleState"], "FAILED");
  EXPECT_EQ(update["outputContent"]["exitCode"], 1);
  EXPECT_THAT(update["outputContent"]["message"].get<std::string>(),
              HasSubstr("command was started 4 times without finishing"));
}

TEST_F(RunTest, ReportWithoutMetadataStillEndsInAFinalState) {
  SetContent(fakes::ContentJson(kId, fakes::TextSource("exit 0")));
  // Without an instance id no report can be built, so nothing is sent and reportError holds the
  // metadata error.
  deps_.instanceId = absl::UnavailableError("no metadata");
  ExecutionOutcome outcome = Process();
  // The outcome is still terminal even though no report was sent.
  EXPECT_EQ(outcome.state, CommandState::SUCCEEDED);
  EXPECT_EQ(outcome.reportError.message(), "no metadata");
  EXPECT_TRUE(ServiceRequests("PUT").empty());
}

// ------------------------------------------------------------------ runs on a fake clock

// Runs processExecution on a thread of its own, with the run context and the executor on a
// fake clock.
class ClockedRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // The runtime's scripted source draws 0: progress every 60 seconds.
    deps_.clockPtr = &clock_;
  }

  void Start(const std::string& script, std::optional<int64_t> timeout) {
    // A std::nullopt limit is passed to the content helper as -1; the one-hour test expects a
    // record without a limit from it.
    SetContent(fakes::ContentJson(kId, fakes::TextSource(script), nullptr, timeout.value_or(-1)));
    header_ = PutHeader(kId);
    // The run happens on another thread, so the test thread can advance the clock or cancel while
    // the worker waits.
    outcome_ = std::async(std::launch::async,
                          [this] { return processExecution(deps_, cancels_, header_); });
    // The worker waits for the process, the progress task for its timer.
    ASSERT_TRUE(clock_.AwaitWaiters(2));
  }

  ExecutionOutcome Finish() {
    // A guard against a hang, not a synchronisation: the outcome is already on its way.
    if (outcome_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "run did not end";
      // On a hang the run is cancelled, so that get() can return instead of blocking the test.
      std::function<void()> cancel = cancels_.takeCancel(kId);
      if (cancel) cancel();
    }
    return outcome_.get();
  }

  void Cancel() {
    std::function<void()> cancel = cancels_.takeCancel(kId);
    // Fails the test when the run holds no registration, which means it has not started or has
    // already ended.
    ASSERT_TRUE(cancel);
    cancel();
  }

  std::vector<std::string> Lifecycles() {
    std::vector<std::string> out;
    for (const nlohmann::json& u : Updates()) out.push_back(u["lifecycleState"]);
    return out;
  }

  // Installed in deps_ by SetUp; it is advanced only by the tests themselves.
  base::FakeClock clock_;
  store::CommandHeader header_;
  std::future<ExecutionOutcome> outcome_;
};

TEST_F(ClockedRunTest, CancelWhileRunningKillsTheScript) {
  Start("sleep 300", 60);
  Cancel();
  ExecutionOutcome outcome = Finish();
  EXPECT_EQ(outcome.state, CommandState::CANCELED);
  // A cancel while the script runs gives exit code 130, which is also kept as execExitCode.
  EXPECT_EQ(LastUpdate()["outputContent"]["exitCode"], 130);
  EXPECT_EQ(LastMessage()["errs"],
            nlohmann::json::array({"context canceled", "execution status is canceled"}));
  EXPECT_EQ(LastMessage()["execExitCode"], 130);
  EXPECT_EQ(cancels_.size(), 0u);
}

TEST_F(ClockedRunTest, TimeLimitKillsTheScriptAtTheDeadline) {
  Start("sleep 300", 90);
  // Advancing by exactly the 90-second limit reaches the deadline.
  clock_.Advance(90s);
  ExecutionOutcome outcome = Finish();
  EXPECT_EQ(outcome.state, CommandState::TIMED_OUT);
  EXPECT_EQ(LastUpdate()["outputContent"]["exitCode"], 124);
  EXPECT_EQ(LastMessage()["errs"],
            nlohmann::json::array({"context deadline exceeded", "execution status timedout"}));
}

TEST_F(ClockedRunTest, ProgressReportsAreSentAsInProgressBeforeTheResult) {
  Start("echo working; sleep 300", 600);
  // Each 60-second step triggers one progress report; the first one reads "1m0s".
  clock_.Advance(60s);
  // The progress task waits again once its report is sent.
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  // The second report is sent only after the progress task is waiting again, which keeps the two
  // reports apart.
  clock_.Advance(60s);
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  Cancel();
  Finish();
  // Two interim reports are sent before the final CANCELED one.
  EXPECT_THAT(Lifecycles(), ElementsAre("IN_PROGRESS", "IN_PROGRESS", "CANCELED"));
  nlohmann::json first = Updates().front();
  EXPECT_EQ(first["outputContent"]["outputType"], "TEXT");
  EXPECT_EQ(first["outputContent"]["exitCode"], 0);
  EXPECT_THAT(first["outputContent"]["message"].get<std::string>(),
              HasSubstr("has been running for 1m0s"));
  // Interim reports are sent once each (no retry policy) after their own jitter.
  EXPECT_EQ(ServiceRequests("PUT").size(), 3u);
}

TEST_F(ClockedRunTest, NoTimeLimitInTheContentMeansOneHour) {
  // Just before the hour the run is still going: the cancel wins.
  Start("sleep 5000", std::nullopt);
  // One second short of the hour the deadline has not passed, so the cancel decides the outcome.
  clock_.Advance(kDefaultExecutionTimeOut - 1s);
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  Cancel();
  EXPECT_EQ(Finish().state, CommandState::CANCELED);
  EXPECT_TRUE(log_.Has("has no execution time limit, running it with the default limit of 1h0m0s"));

  // At the hour it is killed.
  Start("sleep 5000", std::nullopt);
  // A full hour reaches the default deadline, so the run times out with exit code 124.
  clock_.Advance(kDefaultExecutionTimeOut);
  EXPECT_EQ(Finish().state, CommandState::TIMED_OUT);
  EXPECT_EQ(LastUpdate()["outputContent"]["exitCode"], 124);
}

}  // namespace
}  // namespace tolvex::plugin
