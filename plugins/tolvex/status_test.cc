/*
 * Tests how the plugin turns a run's outcome into a statusMessage and sends it. Unit tests cover
 * the state, exit code and JSON message, the character-based cuts, and the final-update retry
 * policy. The ReportTest cases drive updateExecutionStatus and updateInterimStatusViaText through
 * the fakes::ExecutionTest fixture. Random draws, sleeps, transports, the store and the log are
 * all fakes, and each test reads back the recorded sleeps, PUT requests, saved run records and log
 * lines. The expected order is: the state is stored before anything is sent, a jitter sleep comes
 * before an object-storage tuple upload and before the update, and the policy's retry waits come
 * after that.
 */
#include "plugins/tolvex/status.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/tolvex/execution_test_util.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

using store::CommandState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// Concatenates n copies of s, so the result has n times as many characters as s. An n of 0 gives
// an empty string. Tests use it to hit character limits exactly, whatever the bytes per character.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds an ExecResult with only ExitCode and Runtime set; every other field keeps its default.
// That is enough for populateStatus and for the message's execExitCode and runtime members.
executor::ExecResult Result(int64_t exitCode, base::Duration runtime) {
  executor::ExecResult r;
  r.ExitCode = exitCode;
  r.Runtime = runtime;
  return r;
}

// ------------------------------------------------------------------ status from an outcome

TEST(PopulateStatusTest, OutcomesGiveStateExitCodeAndMessage) {
  // A missing result stands for a run that never executed (cancelled before start, fetch failure);
  // error is the status handed to populateStatus next to it.
  struct Case {
    std::string name;
    std::optional<executor::ExecResult> result;
    absl::Status error;
    CommandState state;
    int64_t exitCode;
    std::string message;
  };
  // Worked runtimes: 60250ms is written "1m0.25s" and 1000400us is written "1s". Without a result
  // the exit code is 1 and the message holds only errs. A time-out or cancel adds a second errs
  // entry after the context reason. Message keys come out in sorted order: errs, execExitCode,
  // runtime.
  const std::vector<Case> cases = {
      {"exit 0", Result(0, 1500ms), absl::OkStatus(), CommandState::SUCCEEDED, 0,
       R"({"execExitCode":0,"runtime":"1.5s"})"},
      {"exit 3", Result(3, 60250ms), absl::UnknownError("exit status 3"), CommandState::FAILED, 3,
       R"({"errs":["exit status 3"],"execExitCode":3,"runtime":"1m0.25s"})"},
      {"signal from outside", Result(0, 2ms), absl::UnknownError("signal: killed"),
       CommandState::FAILED, 0, R"({"errs":["signal: killed"],"execExitCode":0,"runtime":"2ms"})"},
      {"time limit", Result(124, 1000400us), absl::DeadlineExceededError(base::kDeadlineExceeded),
       CommandState::TIMED_OUT, 124,
       R"({"errs":["context deadline exceeded","execution status timedout"],)"
       R"("execExitCode":124,"runtime":"1s"})"},
      {"cancelled while running", Result(130, 3s), absl::CancelledError(base::kCanceled),
       CommandState::CANCELED, 130,
       R"({"errs":["context canceled","execution status is canceled"],)"
       R"("execExitCode":130,"runtime":"3s"})"},
      {"cancelled before start", std::nullopt, absl::CancelledError(base::kCanceled),
       CommandState::CANCELED, 1,
       R"({"errs":["context canceled","execution status is canceled"]})"},
      {"fetch failed", std::nullopt, absl::NotFoundError("failed to get command state c1"),
       CommandState::FAILED, 1, R"({"errs":["failed to get command state c1"]})"},
      // Only the run context's own reason is a time-out; another deadline error is a failure.
      {"other deadline error", std::nullopt, absl::DeadlineExceededError("timeout: lock held"),
       CommandState::FAILED, 1, R"({"errs":["timeout: lock held"]})"},
      {"other cancel error", std::nullopt, absl::CancelledError("request aborted"),
       CommandState::FAILED, 1, R"({"errs":["request aborted"]})"},
  };
  // Each case checks that getState agrees with the state populateStatus stored. It also checks
  // that the lifecycle name for that state equals the proto's own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statusMessage status;
    populateStatus(status, c.result, c.error);
    EXPECT_EQ(getState(status), c.state);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.exitCode, c.exitCode);
    EXPECT_EQ(serializeMessageMap(status), c.message);
    EXPECT_EQ(getProtoToModelState(status.state), cmdproto::CommandStateName(c.state));
  }
}

// Open states are settled by the exit code: 0 gives SUCCEEDED, and any other value (2, -1) gives
// FAILED. States already decided, including REBOOT_PENDING, are kept whatever the exit code, so
// SUCCEEDED with exit 3 stays SUCCEEDED.
TEST(GetStateTest, DecidesOnlyWhatIsOpen) {
  struct Case {
    CommandState state;
    int64_t exitCode;
    bool interim;
    CommandState reported;
    CommandState stored;
  };
  const std::vector<Case> cases = {
      {CommandState::ACCEPTED, 0, false, CommandState::SUCCEEDED, CommandState::SUCCEEDED},
      {CommandState::ACCEPTED, 2, false, CommandState::FAILED, CommandState::FAILED},
      {CommandState::WAITING, -1, false, CommandState::FAILED, CommandState::FAILED},
      {CommandState::IN_PROGRESS, 0, false, CommandState::SUCCEEDED, CommandState::SUCCEEDED},
      {CommandState::FAILED, 0, false, CommandState::FAILED, CommandState::FAILED},
      {CommandState::CANCELED, 0, false, CommandState::CANCELED, CommandState::CANCELED},
      {CommandState::TIMED_OUT, 0, false, CommandState::TIMED_OUT, CommandState::TIMED_OUT},
      {CommandState::SUCCEEDED, 3, false, CommandState::SUCCEEDED, CommandState::SUCCEEDED},
      {CommandState::REBOOT_PENDING, 5, false, CommandState::REBOOT_PENDING,
       CommandState::REBOOT_PENDING},
      // An interim report is IN_PROGRESS and leaves the record's state as it is.
      {CommandState::ACCEPTED, 4, true, CommandState::IN_PROGRESS, CommandState::ACCEPTED},
  };
  // Checks both the returned state and status.state afterwards, because getState writes its
  // decision back into the record, except for an interim report.
  for (const Case& c : cases) {
    statusMessage status;
    status.state = c.state;
    status.exitCode = c.exitCode;
    status.interim = c.interim;
    EXPECT_EQ(getState(status), c.reported) << cmdproto::CommandStateName(c.state);
    EXPECT_EQ(status.state, c.stored) << cmdproto::CommandStateName(c.state);
  }
}

// Values 0 and 1 map to ACCEPTED, 2 and 7 to IN_PROGRESS, and 3 to 6 to the terminal names. Values
// outside the enum (42, -1) fall back to ACCEPTED.
TEST(LifecycleStateTest, MapsEveryState) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "ACCEPTED"},  {1, "ACCEPTED"}, {2, "IN_PROGRESS"}, {3, "SUCCEEDED"}, {4, "FAILED"},
      {5, "TIMED_OUT"}, {6, "CANCELED"}, {7, "IN_PROGRESS"}, {42, "ACCEPTED"}, {-1, "ACCEPTED"},
  };
  for (const auto& [state, lifecycle] : cases) {
    EXPECT_EQ(getProtoToModelState(static_cast<CommandState>(state)), lifecycle) << state;
  }
  // TIMED_OUT counts as terminal; REBOOT_PENDING and IN_PROGRESS do not, so they can still be
  // moved on.
  EXPECT_TRUE(isTerminalState(CommandState::TIMED_OUT));
  EXPECT_FALSE(isTerminalState(CommandState::REBOOT_PENDING));
  EXPECT_FALSE(isTerminalState(CommandState::IN_PROGRESS));
}

// ------------------------------------------------------------------ message and output cuts

TEST(MessageTest, IsSortedEscapedAndCutByCharacters) {
  // {"in_progress":"<text>"} is 18 characters around the text.
  constexpr size_t kFrame = 18;
  // Each case puts its text under the in_progress key and compares the whole serialized message.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // exact holds kMaxStatusMessageChars - 18 two-byte characters, so the framed message is exactly
  // the limit in characters while its byte count is nearly double. over adds one more character.
  const std::string exact = Repeat("é", kMaxStatusMessageChars - kFrame);
  const std::string over = exact + "é";
  // The cut applies to the serialized message, not to the text. With 251 characters, only the
  // closing brace falls past 250, so the text stays whole and "..." replaces the brace. The result
  // is no longer valid JSON.
  const std::vector<Case> cases = {
      {"exactly 250 characters (two bytes each) are sent whole", exact,
       R"({"in_progress":")" + exact + R"("})"},
      {"251 characters are cut after 250", over, R"({"in_progress":")" + over + R"(")" + "..."},
      {"<, > and & are escaped", "a<b>&c", R"({"in_progress":"a\u003cb\u003e\u0026c"})"},
  };
  for (const Case& c : cases) {
    statusMessage status;
    status.messages["in_progress"] = c.text;
    EXPECT_EQ(serializeMessageMap(status), c.want) << c.name;
  }

  // errs is a JSON array of the statuses' messages, in push order. Escaping of <, > and & applies
  // inside it too, and the integer execExitCode is written as a number.
  statusMessage status;
  status.messages["runtime"] = "1s";
  status.messages["execExitCode"] = 2;
  status.errs.push_back(absl::UnknownError("exit status 2"));
  status.errs.push_back(absl::UnimplementedError("upload <x> failed"));
  EXPECT_EQ(serializeMessageMap(status),
            R"({"errs":["exit status 2","upload \u003cx\u003e failed"],)"
            R"("execExitCode":2,"runtime":"1s"})");
}

// truncate counts UTF-8 characters, not bytes, and appends "..." only when it drops something.
TEST(TruncateTest, CutsByCharactersAtTheLimits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  struct Case {
    std::string name;
    std::string text;
    size_t n;
    std::string want;
  };
  // In the U+FFFD case, "\xff" "abc" with n=2 keeps two characters: the invalid byte, which
  // becomes U+FFFD, and "a". Then "..." is appended.
  const std::vector<Case> cases = {
      {"1024 four-byte characters stay", Repeat(emoji, 1024), 1024, Repeat(emoji, 1024)},
      {"1025 are cut to 1024", Repeat(emoji, 1025), 1024, Repeat(emoji, 1024) + "..."},
      {"1025 ascii", Repeat("a", 1025), 1024, Repeat("a", 1024) + "..."},
      {"empty", "", 1024, ""},
      // Each invalid byte is one character; a text that is not cut comes back byte for byte.
      {"invalid bytes count one each",
       "\xff\xfe"
       "ab",
       4,
       "\xff\xfe"
       "ab"},
      {"a cut text shows invalid bytes as U+FFFD",
       "\xff"
       "abc",
       2,
       "\xEF\xBF\xBD"
       "a..."},
      {"250 message characters", Repeat("x", 251), 250, Repeat("x", 250) + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate(c.text, c.n), c.want) << c.name;
  }
  // truncateOutput cuts at 1024 characters. truncateStatusMessage allows 250, so a 250-character
  // text comes back unchanged.
  EXPECT_EQ(truncateOutput(Repeat("b", 1025)), Repeat("b", 1024) + "...");
  EXPECT_EQ(truncateStatusMessage(Repeat("c", 250)), Repeat("c", 250));
}

// ------------------------------------------------------------------ retry policy

TEST(RetryPolicyTest, FourAttemptsFiveTenTwentySeconds) {
  // Four attempts in total: the first try plus three retries.
  sdk::RetryPolicy policy = finalUpdateRetryPolicy();
  EXPECT_EQ(policy.MaximumNumberAttempts, 4u);

  // Builds a response that carries only an HTTP status code, which is all ShouldRetryOperation is
  // given to judge here.
  auto response = [](int status) {
    sdk::ZRIResponse r;
    r.RawResponse = std::make_shared<sdk::HttpResponse>();
    r.RawResponse->status_code = status;
    return r;
  };
  sdk::ZRIResponse ok = response(200), noContent = response(204), unavailable = response(503),
                   redirect = response(302);
  // 200 and 204 with an OK status are final. 503 is retried even when the status is OK, and so is
  // 302. A null response with a transport error is retried at attempt 3 as well.
  EXPECT_FALSE(policy.ShouldRetryOperation(&ok, absl::OkStatus(), 1));
  EXPECT_FALSE(policy.ShouldRetryOperation(&noContent, absl::OkStatus(), 1));
  EXPECT_TRUE(policy.ShouldRetryOperation(&unavailable, absl::UnavailableError("503"), 1));
  EXPECT_TRUE(policy.ShouldRetryOperation(&unavailable, absl::OkStatus(), 2));
  EXPECT_TRUE(policy.ShouldRetryOperation(&redirect, absl::OkStatus(), 1));
  EXPECT_TRUE(policy.ShouldRetryOperation(nullptr, absl::UnavailableError("refused"), 3));

  std::vector<base::Duration> waits;
  // The wait doubles from 5s: attempts 1, 2 and 3 wait 5s, 10s and 20s. There is no fourth wait
  // because the fourth attempt is the last.
  for (uint64_t n = 1; n <= 3; ++n) waits.push_back(policy.NextDuration(nullptr, {}, n));
  EXPECT_THAT(waits, ElementsAre(5s, 10s, 20s));
}

// ------------------------------------------------------------------ reporting

class ReportTest : public fakes::ExecutionTest {
 protected:
  // One command id serves as the header key, the output file name, the PUT URI suffix and the
  // saved record key.
  static constexpr char kId[] = "zrid1.cmd.zr1.phx.report";

  // Creates the output file's directory first, since the path may not exist yet in the fixture.
  // Binary mode writes the bytes unchanged, so invalid UTF-8 reaches the code under test as is.
  void WriteOutput(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(OutputPath(kId)).parent_path());
    std::ofstream(OutputPath(kId), std::ios::binary) << text;
  }

  // The content record of a command whose output goes to `output`.
  InstanceAgentCommandContentInfo ContentWithOutput(const nlohmann::json& output) {
    // A parse failure is only an EXPECT, so the test is marked failed but goes on with a
    // default-constructed info.
    InstanceAgentCommandContentInfo info;
    EXPECT_TRUE(
        InstanceAgentCommandContentInfo::FromJson(
            nlohmann::json::parse(fakes::ContentJson(kId, fakes::TextSource("true"), output)), info)
            .ok());
    return info;
  }

  // Stores a fresh header for kId, then builds the status as populateStatus would for a finished
  // run of 1s. A nonzero exit gets the same "exit status N" error as the unit cases. state_ takes
  // status.state after the report, so changes made while reporting, such as an upload failure,
  // show up there.
  absl::Status ReportSuccess(const InstanceAgentCommandContentInfo* content, int64_t exitCode = 0) {
    header_ = PutHeader(kId);
    statusMessage status;
    populateStatus(status, Result(exitCode, 1s),
                   exitCode == 0 ? absl::OkStatus()
                                 : absl::UnknownError("exit status " + std::to_string(exitCode)));
    absl::Status err = updateExecutionStatus(deps_, header_, content, status);
    state_ = status.state;
    return err;
  }

  // Kept as a member so tests can read the header's commandstate after updateExecutionStatus has
  // changed it.
  store::CommandHeader header_;
  CommandState state_ = CommandState::ACCEPTED;
};

TEST_F(ReportTest, FinalUpdateRetriesAfterFiveTenTwentySeconds) {
  deps_.random->Push(3);  // the jitter before the update: 3 seconds
  // Three 503s then a 200: the fourth and last attempt succeeds. The sleeps are the 3s jitter
  // followed by the policy's 5s, 10s and 20s.
  QueueUpdateStatuses({503, 503, 503, 200});
  WriteOutput("done\n");

  ASSERT_TRUE(ReportSuccess(nullptr).ok());

  EXPECT_THAT(deps_.sleeper->Sleeps(), ElementsAre(3s, 5s, 10s, 20s));
  std::vector<sdk::RecordedRequest> puts = ServiceRequests("PUT");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].request_uri, std::string("/20180530/instanceAgentCommandExecutions/") + kId);
  // One retry token for every attempt of the same report.
  const std::string token = puts[0].header.Get("zvk-retry-token");
  EXPECT_FALSE(token.empty());
  for (const auto& put : puts) EXPECT_EQ(put.header.Get("zvk-retry-token"), token);
  EXPECT_TRUE(log_.Has("update command execution: " + std::string(kId) + " status: 200;"));
  // A successful final report leaves the header in SUCCEEDED.
  EXPECT_EQ(header_.commandstate(), CommandState::SUCCEEDED);
}

TEST_F(ReportTest, FinalUpdateGivesUpAfterFourAttemptsButKeepsTheRecord) {
  // The fifth queued 200 is never reached, because the policy stops after four attempts.
  QueueUpdateStatuses({503, 503, 503, 503, 200});
  ASSERT_FALSE(ReportSuccess(nullptr).ok());
  EXPECT_EQ(ServiceRequests("PUT").size(), 4u);
  EXPECT_EQ(deps_.sleeper->Sleeps().size(), 4u);  // the jitter and three waits
  EXPECT_TRUE(log_.Has("failed to update command execution: " + std::string(kId)));
  // The run record is stored before sending, so it survives a report that was never accepted.
  auto saved = store_->CommandRunGet(kId);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(nlohmann::json::parse(**saved)["lifecycleState"], "SUCCEEDED");
}

// An interim report makes one attempt only: a 503 makes it return an error with a single PUT and
// no retry waits. Its only sleep is the 1s jitter.
TEST_F(ReportTest, InterimUpdateIsSentOnceWithTheOutputSoFar) {
  deps_.random->Push(0);  // a draw of 0 is one second
  QueueUpdateStatuses({503});
  WriteOutput("step 1\nstep 2\n");
  store::CommandHeader header = PutHeader(kId);

  // Each {} in the format takes the next argument in order, giving the in_progress text checked
  // below.
  absl::Status err = updateInterimStatusViaText(deps_, header, "{} has been running for {}",
                                                {"[bash -c x] (/bin/bash) (pid: 9)", "1m0s"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ServiceRequests("PUT").size(), 1u);
  EXPECT_THAT(deps_.sleeper->Sleeps(), ElementsAre(1s));
  nlohmann::json body = LastUpdate();
  EXPECT_EQ(body["lifecycleState"], "IN_PROGRESS");
  EXPECT_EQ(body["instanceId"], fakes::kInstanceId);
  EXPECT_EQ(body["outputContent"]["outputType"], "TEXT");
  EXPECT_EQ(body["outputContent"]["exitCode"], 0);
  EXPECT_EQ(body["outputContent"]["text"], "step 1\nstep 2\n");
  EXPECT_EQ(body["outputContent"]["message"],
            R"({"in_progress":"[bash -c x] (/bin/bash) (pid: 9) has been running for 1m0s"})");
  // The interim report leaves the header in IN_PROGRESS, unlike GetStateTest's statusMessage,
  // whose stored state stays as it was.
  EXPECT_EQ(header.commandstate(), CommandState::IN_PROGRESS);
}

TEST_F(ReportTest, InterimUpdateIsTextEvenForObjectStorageOutput) {
  // The interim report does not look at the content: the same call serves every output kind.
  WriteOutput("partial");
  store::CommandHeader header = PutHeader(kId);
  ASSERT_TRUE(updateInterimStatusViaText(deps_, header, "running", {}).ok());
  EXPECT_EQ(LastUpdate()["outputContent"]["outputType"], "TEXT");
  EXPECT_EQ(LastUpdate()["outputContent"]["text"], "partial");
  // Neither upload transport sees a request, so the interim report never uploads output.
  EXPECT_TRUE(objectTransport_->Requests().empty());
  EXPECT_TRUE(preauthTransport_->Requests().empty());
}

// 1025 four-byte characters come first, then 1 MiB of "z". The cut keeps 1024 characters plus
// "...", and no textSha256 member is added for inline text.
TEST_F(ReportTest, InlineOutputIsCutAt1024CharactersReadingOnlyItsStart) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Far more than the cut needs: only the start of the file is read.
  WriteOutput(Repeat(emoji, 1025) + Repeat("z", 1 << 20));
  ASSERT_TRUE(ReportSuccess(nullptr).ok());
  nlohmann::json body = LastUpdate();
  EXPECT_EQ(body["lifecycleState"], "SUCCEEDED");
  EXPECT_EQ(body["outputContent"]["text"], Repeat(emoji, 1024) + "...");
  EXPECT_EQ(body["outputContent"]["message"], R"({"execExitCode":0,"runtime":"1s"})");
  EXPECT_FALSE(body["outputContent"].contains("textSha256"));

  // The saved run record is the request as sent (its body members) plus the request fields.
  auto saved = store_->CommandRunGet(kId);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  nlohmann::json record = nlohmann::json::parse(**saved);
  // The record is keyed by InstanceAgentCommandId, and its outputContent matches what was sent.
  EXPECT_EQ(record["InstanceAgentCommandId"], kId);
  EXPECT_EQ(record["outputContent"]["text"], body["outputContent"]["text"]);
  EXPECT_EQ(record["instanceId"], fakes::kInstanceId);
}

// 1024 two-byte characters (2048 bytes) are not cut, which shows the limit counts characters
// rather than bytes.
TEST_F(ReportTest, OutputOfExactly1024CharactersIsSentWhole) {
  WriteOutput(Repeat("é", 1024));
  ASSERT_TRUE(ReportSuccess(nullptr).ok());
  EXPECT_EQ(LastUpdate()["outputContent"]["text"], Repeat("é", 1024));
}

TEST_F(ReportTest, InvalidUtf8OutputIsSentAsReplacementCharacters) {
  WriteOutput("ok \xff\xfe end\n");
  ASSERT_TRUE(ReportSuccess(nullptr).ok());
  // The body is valid JSON; each invalid byte became U+FFFD.
  EXPECT_EQ(LastUpdate()["outputContent"]["text"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  // The record is still saved after the bytes are replaced.
  auto saved = store_->CommandRunGet(kId);
  ASSERT_TRUE(saved.ok() && saved->has_value());
}

// A missing output file is not an error: the run still reports success with empty text.
TEST_F(ReportTest, NoOutputFileGivesEmptyText) {
  ASSERT_TRUE(ReportSuccess(nullptr).ok());
  EXPECT_EQ(LastUpdate()["outputContent"]["text"], "");
}

// Explicit TEXT, no output member and an unknown output kind all end up as TEXT with the output
// inline.
TEST_F(ReportTest, OutputKindFollowsTheContent) {
  struct Case {
    std::string name;
    nlohmann::json output;
    std::string outputType;
  };
  const std::vector<Case> cases = {
      {"text", {{"outputType", "TEXT"}}, "TEXT"},
      {"none", nullptr, "TEXT"},
      {"unknown kind", {{"outputType", "SOMETHING_NEW"}, {"x", 1}}, "TEXT"},
  };
  WriteOutput("hello");
  for (const Case& c : cases) {
    InstanceAgentCommandContentInfo content = ContentWithOutput(c.output);
    ASSERT_TRUE(ReportSuccess(&content).ok()) << c.name;
    EXPECT_EQ(LastUpdate()["outputContent"]["outputType"], c.outputType) << c.name;
    EXPECT_EQ(LastUpdate()["outputContent"]["text"], "hello") << c.name;
  }
}

// With an empty output file nothing is uploaded, yet the report names the same destination the
// upload would have used.
TEST_F(ReportTest, EmptyOutputIsNotUploadedAndTheRunSucceeds) {
  WriteOutput("");
  struct Case {
    std::string name;
    nlohmann::json output;
    nlohmann::json want;  // members of outputContent besides exitCode and message
  };
  const std::string prefixPar = "https://objects.localhost/p/secret-token/n/ns/b/bk/o/";
  const std::vector<Case> cases = {
      {"URL of a prefix gets the command id",
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", prefixPar}},
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", prefixPar + kId}}},
      {"URL of an object is used as it is",
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", prefixPar + "out.txt"}},
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", prefixPar + "out.txt"}}},
      {"URL ending in another 'o/'-like pair",
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", "https://h/x/so"}},
       {{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", "https://h/x/so"}}},
      {"tuple",
       {{"outputType", "OBJECT_STORAGE_TUPLE"},
        {"namespaceName", "ns"},
        {"bucketName", "bk"},
        {"objectName", "out/o1"}},
       {{"outputType", "OBJECT_STORAGE_TUPLE"},
        {"namespaceName", "ns"},
        {"bucketName", "bk"},
        {"objectName", "out/o1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceAgentCommandContentInfo content = ContentWithOutput(c.output);
    ASSERT_TRUE(ReportSuccess(&content).ok());
    nlohmann::json body = LastUpdate();
    EXPECT_EQ(body["lifecycleState"], "SUCCEEDED");
    EXPECT_EQ(body["outputContent"]["exitCode"], 0);
    EXPECT_EQ(body["outputContent"]["message"], R"({"execExitCode":0,"runtime":"1s"})");
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(body["outputContent"][key], value) << key;
    }
  }
  EXPECT_TRUE(objectTransport_->Requests().empty());
  EXPECT_TRUE(preauthTransport_->Requests().empty());
  // The pre-authenticated URL is never written to the log in full.
  for (const std::string& line : log_.Messages()) {
    EXPECT_THAT(line, Not(HasSubstr("secret-token")));
  }
}

// Both transports refuse with 403; the URL path uses preauthTransport_ and the tuple path uses
// objectTransport_.
TEST_F(ReportTest, UploadFailureFailsASuccessfulRunAndKeepsAFailedRunsExitCode) {
  WriteOutput("some output");
  preauthTransport_->SetHandler([](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
    return sdk::FakeTransport::Response(403, "denied");
  });
  objectTransport_->SetHandler([](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
    return sdk::FakeTransport::Response(
        403, R"({"code":"NotAuthorizedOrNotFound","message":"no write"})",
        {{"zvk-request-id", "os-403"}, {"content-type", "application/json"}});
  });
  struct Case {
    std::string name;
    nlohmann::json output;
    int64_t scriptExit;
    std::string lifecycle;
    int64_t exitCode;
    std::string uploadError;  // a pattern
  };
  const nlohmann::json url = {{"outputType", "OBJECT_STORAGE_URI"},
                              {"outputUri", "https://objects.localhost/p/tok/n/ns/b/bk/o/"}};
  const nlohmann::json tuple = {{"outputType", "OBJECT_STORAGE_TUPLE"},
                                {"namespaceName", "ns"},
                                {"bucketName", "bk"},
                                {"objectName", "o"}};
  // The part's error names the URL by scheme and host only.
  const std::string refusedPart =
      "failed to upload part to https://objects\\.localhost: status 403 Forbidden; took: "
      "[0-9.]+m?s; message denied";
  // The signed upload's error after its three attempts, with the hint.
  const std::string deniedTuple =
      "please ensure instance principal has allow write permission to object storage\\. err: "
      "Service error:NotAuthorizedOrNotFound\\. no write\\. http status code: 403\\..*";
  // A failed upload turns the report into FAILED. The exit code becomes 1 if the script exited 0,
  // and otherwise keeps the script's code. execExitCode in the message always keeps the script's
  // value, and the upload error is the last errs entry.
  const std::vector<Case> cases = {
      {"url, script succeeded", url, 0, "FAILED", 1, refusedPart},
      {"url, script exited 2", url, 2, "FAILED", 2, refusedPart},
      {"tuple, script succeeded", tuple, 0, "FAILED", 1, deniedTuple},
      {"tuple, script exited 2", tuple, 2, "FAILED", 2, deniedTuple},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceAgentCommandContentInfo content = ContentWithOutput(c.output);
    // The report call itself succeeds: the upload failure is folded into the sent status rather
    // than returned.
    ASSERT_TRUE(ReportSuccess(&content, c.scriptExit).ok());
    nlohmann::json body = LastUpdate();
    EXPECT_EQ(body["lifecycleState"], c.lifecycle);
    EXPECT_EQ(body["outputContent"]["exitCode"], c.exitCode);
    nlohmann::json message =
        nlohmann::json::parse(body["outputContent"]["message"].get<std::string>());
    ASSERT_TRUE(message.contains("errs"));
    EXPECT_THAT(message["errs"].back().get<std::string>(), MatchesRegex(c.uploadError));
    EXPECT_EQ(message["execExitCode"], c.scriptExit);
  }
}

// A prefix URI gets one PUT to prefix + kId. Its body is the file and its content length is 11,
// the byte count of "some output".
TEST_F(ReportTest, OutputGoesToTheUrlWithTheCommandIdForAPrefix) {
  WriteOutput("some output");
  preauthTransport_->SetHandler([](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
    return sdk::FakeTransport::Response(200);
  });
  const std::string prefix = "https://objects.localhost/p/tok/n/ns/b/bk/o/";
  InstanceAgentCommandContentInfo content =
      ContentWithOutput({{"outputType", "OBJECT_STORAGE_URI"}, {"outputUri", prefix}});
  ASSERT_TRUE(ReportSuccess(&content).ok());
  nlohmann::json body = LastUpdate();
  EXPECT_EQ(body["lifecycleState"], "SUCCEEDED");
  EXPECT_EQ(body["outputContent"]["outputUri"], prefix + kId);
  EXPECT_EQ(body["outputContent"]["message"], R"({"execExitCode":0,"runtime":"1s"})");
  const std::vector<sdk::RecordedRequest> sent = preauthTransport_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].url, prefix + kId);
  EXPECT_EQ(sent[0].body, "some output");
  EXPECT_EQ(sent[0].content_length, 11);
  // No jitter before an upload by URL: only the update's.
  EXPECT_EQ(deps_.sleeper->Sleeps().size(), 1u);
}

// Random draws are taken in order: 4 for the jitter before the upload, 6 for the jitter before the
// update.
TEST_F(ReportTest, TupleOutputGoesUpSignedAndItsAnswerIsJudged) {
  WriteOutput("some output");
  deps_.random->Push(4);  // jitter before the upload
  deps_.random->Push(6);  // jitter before the update
  // The fake echoes the client request id back, so the log can be matched against the id the
  // uploader generated.
  objectTransport_->SetHandler([](sdk::HttpRequest& request) -> absl::StatusOr<sdk::HttpResponse> {
    return sdk::FakeTransport::Response(
        200, "",
        {{"etag", "e1"}, {"zvk-client-request-id", request.header.Get("zvk-client-request-id")}});
  });
  InstanceAgentCommandContentInfo content =
      ContentWithOutput({{"outputType", "OBJECT_STORAGE_TUPLE"},
                         {"namespaceName", "ns"},
                         {"bucketName", "bk"},
                         {"objectName", "out/o1"}});
  ASSERT_TRUE(ReportSuccess(&content).ok());
  EXPECT_EQ(LastUpdate()["lifecycleState"], "SUCCEEDED");
  EXPECT_THAT(deps_.sleeper->Sleeps(), ElementsAre(4s, 6s));
  const std::vector<sdk::RecordedRequest> sent = objectTransport_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_THAT(sent[0].request_uri, testing::EndsWith("/n/ns/b/bk/o/out/o1"));
  EXPECT_EQ(sent[0].body, "some output");
  const std::string requestId = sent[0].header.Get("zvk-client-request-id");
  EXPECT_FALSE(requestId.empty());
  EXPECT_TRUE(log_.Has("upload script's output to object storage tuple: " + std::string(kId) +
                       " status: 200; took: "))
      << testing::PrintToString(log_.Messages());
  EXPECT_TRUE(log_.Has(", request-id: " + requestId));
  // Checks that every response body the uploader received was closed.
  EXPECT_TRUE(objectTransport_->AllBodiesClosed());
}

// The jitter happens before the object storage client is created, so both sleeps occur even though
// creation fails.
TEST_F(ReportTest, TupleUploadJittersFirstAndNeedsTheObjectStorageClient) {
  WriteOutput("some output");
  deps_.random->Push(4);  // jitter before the upload
  deps_.random->Push(6);  // jitter before the update
  deps_.objectStorageError = absl::UnavailableError("no metadata");
  InstanceAgentCommandContentInfo content =
      ContentWithOutput({{"outputType", "OBJECT_STORAGE_TUPLE"},
                         {"namespaceName", "ns"},
                         {"bucketName", "bk"},
                         {"objectName", "o"}});
  ASSERT_TRUE(ReportSuccess(&content).ok());
  EXPECT_THAT(deps_.sleeper->Sleeps(), ElementsAre(4s, 6s));
  EXPECT_TRUE(log_.Has("failed to initialize objectstorage client"));
  nlohmann::json message =
      nlohmann::json::parse(LastUpdate()["outputContent"]["message"].get<std::string>());
  // The client error is the only errs entry, and it turns the successful run into FAILED.
  EXPECT_EQ(message["errs"], nlohmann::json::array({"no metadata"}));
  EXPECT_EQ(LastUpdate()["lifecycleState"], "FAILED");
}

// Without an instance id the report stops before storing anything: no record and no PUT, and the
// metadata error is returned.
TEST_F(ReportTest, WithoutInstanceMetadataNothingIsSavedOrSent) {
  deps_.instanceId = absl::UnavailableError("metadata unreachable");
  absl::Status err = ReportSuccess(nullptr);
  EXPECT_EQ(err.message(), "metadata unreachable");
  EXPECT_TRUE(ServiceRequests("PUT").empty());
  auto saved = store_->CommandRunGet(kId);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->has_value());
  EXPECT_TRUE(
      log_.Has("could not initialize metadata client, metadata "
               "unreachable"));
}

// The record is saved, but the command client is needed before any sleep, so a client failure
// returns its error with no jitter and no PUT.
TEST_F(ReportTest, WithoutTheClientTheReportIsSavedButNotSent) {
  deps_.commandClientError = absl::UnavailableError("no token");
  absl::Status err = ReportSuccess(nullptr);
  EXPECT_EQ(err.message(), "no token");
  EXPECT_TRUE(ServiceRequests("PUT").empty());
  auto saved = store_->CommandRunGet(kId);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_TRUE(
      log_.Has("could not initialize command internal client, no "
               "token"));
  EXPECT_TRUE(deps_.sleeper->Sleeps().empty());
}

// While store writes fail, updateExecutionStatus keeps retrying the save at
// kFinalStoreRetryInterval on the injected clock. It runs on its own thread so the test can watch
// it wait.
TEST_F(ReportTest, FinalReportIsSentOnlyOnceItsStateIsStored) {
  base::FakeClock clock;
  deps_.clockPtr = &clock;
  store::CommandHeader header = PutHeader(kId);
  store_->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  statusMessage status;
  populateStatus(status, Result(0, 1s), absl::OkStatus());
  bool stored = false;
  std::future<absl::Status> sent = std::async(std::launch::async, [&] {
    return updateExecutionStatus(deps_, header, nullptr, status, &stored);
  });
  // Blocks until the first failed save is logged, so the PUT check below happens while the report
  // is really waiting.
  ASSERT_TRUE(log_.Await("failed to save command: " + std::string(kId) +
                         ", execution state: SUCCEEDED, err:database or disk is full"));
  EXPECT_THAT(ServiceRequests("PUT"), IsEmpty()) << "never sent before the state is stored";
  store_->FailWrites(absl::OkStatus());
  // Each 2ms poll advances the fake clock by one retry interval. Without this, the waiting save
  // would never wake.
  while (sent.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    clock.Advance(kFinalStoreRetryInterval);
  }
  EXPECT_TRUE(sent.get().ok());
  // stored reports that the state reached the store before the PUT went out.
  EXPECT_TRUE(stored);
  EXPECT_EQ(ServiceRequests("PUT").size(), 1u);
  EXPECT_EQ((*store_->CommandGet(kId))->commandstate(), CommandState::SUCCEEDED);
}

// Stopping the agent while the store refuses writes ends the retry loop with kAborted. stored
// starts true to prove the call sets it to false.
TEST_F(ReportTest, StopWhileTheStoreRefusesSendsNothing) {
  store::CommandHeader header = PutHeader(kId);
  store_->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  deps_.StopAgent();
  statusMessage status;
  populateStatus(status, Result(0, 1s), absl::OkStatus());
  bool stored = true;
  absl::Status err = updateExecutionStatus(deps_, header, nullptr, status, &stored);
  EXPECT_EQ(err.code(), absl::StatusCode::kAborted);
  EXPECT_FALSE(stored);
  EXPECT_THAT(ServiceRequests("PUT"), IsEmpty());
}

// An interim report does not wait for the store: a failed save is only logged, and the PUT still
// goes out.
TEST_F(ReportTest, InterimReportIsSentAlthoughItsCopyCannotBeSaved) {
  store::CommandHeader header = PutHeader(kId);
  store_->FailWrites(absl::InternalError("disk full"));
  ASSERT_TRUE(
      updateInterimStatusViaText(deps_, header, "%v has been running for %v", {"cmd", "1m0s"})
          .ok());
  EXPECT_EQ(ServiceRequests("PUT").size(), 1u);
  EXPECT_TRUE(log_.Has("failed to save command run result, err:disk full"));
}

// isEmptyResultFile is true only for a file whose size is known to be zero: a zero-byte file is
// empty, one byte is not.
TEST(EmptyResultFileTest, SizesAndMissingFiles) {
  testing_util::TempDir dir("tolvex-empty");
  testing_util::WriteFile(dir.Path("empty"), "");
  testing_util::WriteFile(dir.Path("full"), "x");
  EXPECT_TRUE(isEmptyResultFile(dir.Path("empty")));
  EXPECT_FALSE(isEmptyResultFile(dir.Path("full")));
  // Unknown size: the upload is tried and reports its own error.
  EXPECT_FALSE(isEmptyResultFile(dir.Path("missing")));
}

}  // namespace
}  // namespace tolvex::plugin
