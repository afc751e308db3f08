// tolvex-state on real stores: made with the store library in temporary directories, with
// records encoded by the command service's own encoders, read while the store is open (the
// agent runs), after it was closed (the agent stopped) and as a killed agent left it.
#include "plugins/tolvex/inspect/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "agent/zri/instanceagent/instanceagent.h"
#include "base/clock.h"
#include "base/sleeper.h"
#include "plugins/tolvex/store/store.h"
#include "plugins/tolvex/store/test_util.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::inspect {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
namespace ia = instanceagent;

// What the fixture store holds that must never be shown by default.
constexpr char kScriptText[] = "echo TOPSECRETSCRIPT";
// The output's pre-authenticated URL. Redaction must drop its path, which carries the marker, and
// keep the scheme and host, which the secrets test looks for in the hidden output.
constexpr char kOutputPar[] =
    "https://objectstorage.example.com/p/OUTPUTPARSECRET/n/ns/b/bk/o/zrid1.cmd.a";
// The script source URL of command c. Its marker should appear only with -show-secrets.
constexpr char kSourcePar[] = "https://objectstorage.example.com/p/SOURCEPARSECRET/n/ns/b/bk/o/s";
// The inline text of c's interim report. It is output, so it is hidden with its byte count unless
// -show-secrets is given.
constexpr char kInlineOutput[] = "INLINEOUTPUTSECRET";
// UpdateRecord sets this as the retry token of every stored update record, so both a's and c's
// last reports carry it.
constexpr char kRetryToken[] = "RETRYTOKENSECRET";
// Bytes of files, which are never shown, not even with -show-secrets.
constexpr char kStdoutFile[] = "STDOUTFILEBYTES";

// The base creation time in seconds. Command b is created at kT0, a at kT0 + 100 and c at kT0 +
// 200, so list shows them in that order as UTC timestamps.
constexpr int64_t kT0 = 1700000000;  // 2023-11-14T22:13:20Z

// A header that has been delivered and acknowledged once. commandState stays at its default, which
// list renders as WAITING for b.
store::CommandHeader NewHeader(const std::string& id, int64_t created) {
  // Only the id, delivery state, ack count and creation time are set. Every other field stays
  // unset, which show renders as null or false.
  store::CommandHeader h;
  h.set_commandid(id);
  h.set_deliverystate(store::DeliveryState::ACK);
  h.set_countack(1);
  h.mutable_timecreated()->set_seconds(created);
  return h;
}

// Encodes a content record with the command service's own encoder, so the store holds the exact
// bytes the agent writes. If encoding fails, the test is marked failed and an empty record is
// returned instead.
std::string ContentRecord(const std::string& id,
                          std::shared_ptr<ia::InstanceAgentCommandSourceDetails> source,
                          std::shared_ptr<ia::InstanceAgentCommandOutputDetails> output) {
  ia::InstanceAgentCommandContentInfo info;
  info.InstanceAgentCommandId = id;
  info.CompartmentId = "zrid1.compartment.c";
  info.Content.Source = std::move(source);
  info.Content.Output = std::move(output);
  info.ExecutionTimeOutInSeconds = 60;
  // A failure is reported with EXPECT rather than ASSERT, so the helper can still return a string.
  absl::StatusOr<std::string> text = ia::EncodeStoredContentInfo(info);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.value_or("");
}

// Builds the agent's stored form of an execution update. The lifecycle state and output are as
// given, and the retry token is always kRetryToken.
std::string UpdateRecord(const std::string& id,
                         std::shared_ptr<ia::InstanceAgentCommandExecutionOutputContent> output,
                         std::string_view state) {
  ia::UpdateInstanceAgentCommandExecutionRequest request;
  request.InstanceAgentCommandId = id;
  request.UpdateInstanceAgentCommandExecutionDetails.LifecycleState = std::string(state);
  request.UpdateInstanceAgentCommandExecutionDetails.OutputContent = std::move(output);
  request.UpdateInstanceAgentCommandExecutionDetails.InstanceId = "zrid1.instance.i";
  request.ZvkRetryToken = kRetryToken;
  // As in ContentRecord, a failed encode yields an empty string and a failed test.
  absl::StatusOr<std::string> text = ia::EncodeStoredUpdateRequest(request);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.value_or("");
}

// Every file in `dir` (not below it) by name, with its bytes.
using Files = std::map<std::string, std::string>;
// The error_code overload does not throw. A directory that cannot be opened gives an empty map.
Files FilesIn(const std::string& dir) {
  Files out;
  std::error_code ec;
  // This reads only direct entries, so subdirectories are not followed.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = testing_util::ReadFile(e.path().string());
  }
  return out;
}

// For failure messages: the names and sizes.
std::string Names(const Files& files) {
  // Entries come out in map order, by name. Two equal Files values therefore give equal strings.
  std::string out;
  // Only names and sizes are compared, not bytes. This lets a test accept -shm bytes that readers
  // rewrite while still catching a file that appears, vanishes or changes size.
  for (const auto& [name, bytes] : files) out += name + " (" + std::to_string(bytes.size()) + ") ";
  return out;
}

// Each test gets a fresh temporary state root with a store opened on the fake clock and filled by
// Populate. store_ stays open the way a running agent holds it, so -wal and -shm files exist until
// a test resets it.
class InspectTest : public ::testing::Test {
 protected:
  // A failing ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    store::StoreOptions opts;
    opts.stateRoot = dir_.path();
    opts.clock = &clock_;
    auto s = store::NewLocalStore(opts);
    ASSERT_TRUE(s.ok()) << s.status();
    store_ = *std::move(s);
    // ASSERTs in Populate return only from Populate. Its failures still mark the test failed.
    Populate(*store_);
  }

  // Three commands, created in the order b, a, c:
  //   a: finished (SUCCEEDED), output uploaded by a pre-authenticated URL, its script given
  //      inline; process record, script and output files.
  //   b: queued first (WAITING).
  //   c: queued second, now IN_PROGRESS, script from a pre-authenticated URL, an interim
  //      report with inline output.
  // And two bad queue entries: one set aside (seq 7), one still in the queue (seq 9).
  void Populate(store::CmdStore& s) {
    // b is queued first, so its waiting entry takes sequence 1.
    store::CommandHeader b = NewHeader("zrid1.cmd.b", kT0);
    ASSERT_TRUE(s.CommandPut(b).ok());
    // b is put both as a command and as a waiting queue entry.
    ASSERT_TRUE(s.CommandWaitingPut(b).ok());

    // a is created without a queue entry. It appears in list and show but not in queue.
    store::CommandHeader a = NewHeader("zrid1.cmd.a", kT0 + 100);
    ASSERT_TRUE(s.CommandPut(a).ok());
    auto output =
        std::make_shared<ia::InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails>();
    output->ExitCode = 0;
    output->OutputUri = kOutputPar;
    output->Message = std::string("uploaded to ") + kOutputPar + " in 1 part";
    const std::string report = UpdateRecord("zrid1.cmd.a", output, "SUCCEEDED");
    // One transaction sets the state, the run count, the last report and the process record. The
    // process record's picks value of 2 is what list's PICKS column shows for a.
    ASSERT_TRUE(s.UpdateCommand("zrid1.cmd.a", [&](store::CmdStore::CommandTxn& txn) {
                   txn.header.set_commandstate(store::CommandState::SUCCEEDED);
                   txn.header.set_countruns(1);
                   // The run record is what show renders as lastReport.
                   txn.runRecord = report;
                   // The pid and bootId here come back under processRecord.process in show.
                   txn.processRecord =
                       R"({"picks":2,"process":{"pid":4242,"startTicks":99,"bootId":"boot-1"}})";
                   return absl::OkStatus();
                 }).ok());
    // An inline script source. Its text is secret, but its sha256 is kept in redacted output.
    auto text_source = std::make_shared<ia::InstanceAgentCommandSourceViaTextDetails>();
    text_source->Text = kScriptText;
    text_source->TextSha256 = "abc123";
    auto uri_output = std::make_shared<ia::InstanceAgentCommandOutputViaObjectStorageUriDetails>();
    uri_output->OutputUri = kOutputPar;
    ASSERT_TRUE(
        s.CommandContentPut("zrid1.cmd.a", ContentRecord("zrid1.cmd.a", text_source, uri_output))
            .ok());
    // WriteScript creates script.sh under a's working directory. Show lists it with mode 0700 and
    // the script's 20 bytes, never its contents.
    ASSERT_TRUE(s.WriteScript("zrid1.cmd.a", kScriptText).ok());
    // These stdout bytes must never appear in output, even with -show-secrets. Show lists only the
    // file's path, mode 0600 and size.
    ASSERT_TRUE(s.WriteString("wd/zrid1.cmd.a/stdout", kStdoutFile).ok());

    // c is queued second and gets sequence 2.
    store::CommandHeader c = NewHeader("zrid1.cmd.c", kT0 + 200);
    ASSERT_TRUE(s.CommandPut(c).ok());
    ASSERT_TRUE(s.CommandWaitingPut(c).ok());
    // The state changes after queueing. Queue shows c as IN_PROGRESS because it reads the current
    // header, not the state c had when it was queued.
    ASSERT_TRUE(s.UpdateHeader("zrid1.cmd.c", [](store::CommandHeader& h) {
                   h.set_commandstate(store::CommandState::IN_PROGRESS);
                   return absl::OkStatus();
                 }).ok());
    // The script comes from a URL, and c has no output details (nullptr).
    auto uri_source = std::make_shared<ia::InstanceAgentCommandSourceViaObjectStorageUriDetails>();
    uri_source->SourceUri = kSourcePar;
    ASSERT_TRUE(
        s.CommandContentPut("zrid1.cmd.c", ContentRecord("zrid1.cmd.c", uri_source, nullptr)).ok());
    auto inline_output = std::make_shared<ia::InstanceAgentCommandExecutionOutputViaTextDetails>();
    inline_output->ExitCode = 0;
    inline_output->Text = kInlineOutput;
    // This stores c's interim report as its run record without touching the header.
    ASSERT_TRUE(
        s.CommandRunPut("zrid1.cmd.c", UpdateRecord("zrid1.cmd.c", inline_output, "IN_PROGRESS"))
            .ok());

    // A second, raw connection writes bytes the store's encoders would never produce. Its 4-byte
    // value "nope" at sequence 7 cannot decode.
    store::fakes::RawDb raw(DbPath());
    raw.Query("INSERT INTO waitingBucket (k, v) VALUES (?, ?)", {store::SequenceKey(7), "nope"});
    // Set-aside moves undecodable queue entries out of the queue and returns their sequences. At
    // this point only 7 is bad.
    auto moved = s.CommandWaitingSetAside();
    ASSERT_TRUE(moved.ok()) << moved.status();
    ASSERT_EQ(*moved, std::vector<uint64_t>{7});
    // Sequence 9 is inserted after the set-aside, so it stays in the queue as a bad entry. The raw
    // inserts do not advance the store's counter, so queue still reports lastSequence 2.
    raw.Query("INSERT INTO waitingBucket (k, v) VALUES (?, ?)", {store::SequenceKey(9), "{bad"});
  }

  // Both paths come from the same StateLayout the store uses. DbDir is the directory that holds
  // the database together with its -wal and -shm files.
  std::string DbPath() const { return store::StateLayout(dir_.path()).DatabasePath(); }
  std::string DbDir() const { return store::StateLayout(dir_.path()).DatabaseDir(); }

  // Runs tolvex-state on the fixture's state root with `args` (after the program name).
  Outcome RunArgs(std::vector<std::string> args, uid_t euid = 0, std::string root = "") {
    // The program name and -state-root go first, so each test's args follow them. A non-empty root
    // points the run at another store, such as the killed-agent copy.
    args.insert(args.begin(), {"tolvex-state", "-state-root", root.empty() ? dir_.path() : root});
    ParseResult parsed = ParseArgs(args, "9.9.9-test");
    // A set exitStatus means the parser wanted to exit with help or usage text. In these tests
    // that counts as a failure.
    EXPECT_FALSE(parsed.exitStatus.has_value()) << parsed.output;
    // The fake clock and the recording sleeper keep busy retries from sleeping for real. The
    // default euid 0 is root, which -show-secrets needs.
    return inspect::Run(parsed.invocation, {.euid = euid, .clock = &clock_, .sleeper = &sleeper_});
  }
  // -json is put in front of the sub-command, which the parser allows.
  Json RunJson(std::vector<std::string> args) {
    args.insert(args.begin(), "-json");
    Outcome o = RunArgs(std::move(args));
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    // Parsing with exceptions off returns a discarded value for text that is not JSON, and the
    // next line catches that.
    Json doc = Json::parse(o.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << o.out;
    return doc;
  }

  testing_util::TempDir dir_;
  // The fake clock stands at kT0 + 1000. The store stamps this time on a's update, and it shows as
  // a's timeUpdated.
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(kT0 + 1000))};
  base::RecordingSleeper sleeper_;
  std::unique_ptr<store::CmdStore> store_;
};

// The expected order b, a, c follows creation time, not id order. In id order a would come before
// b.
TEST_F(InspectTest, ListShowsEveryCommandInCreationOrder) {
  const Json list = RunJson({"list"});
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["commandId"], "zrid1.cmd.b");
  EXPECT_EQ(list[0]["state"], "WAITING");
  EXPECT_EQ(list[0]["timeCreated"], "2023-11-14T22:13:20Z");
  // b has no process record, so picks is null rather than 0.
  EXPECT_EQ(list[0]["picks"], nullptr);
  EXPECT_EQ(list[1]["commandId"], "zrid1.cmd.a");
  EXPECT_EQ(list[1]["state"], "SUCCEEDED");
  EXPECT_EQ(list[1]["deliveryState"], "ACK");
  EXPECT_EQ(list[1]["countRuns"], 1);
  EXPECT_EQ(list[1]["picks"], 2);
  EXPECT_EQ(list[1]["timeUpdated"], "2023-11-14T22:30:00Z");
  EXPECT_EQ(list[2]["commandId"], "zrid1.cmd.c");
  EXPECT_EQ(list[2]["state"], "IN_PROGRESS");

  const Outcome table = RunArgs({"list"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // The table is one header line plus one row per command.
  const std::vector<std::string> lines = absl::StrSplit(table.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 4u) << table.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("COMMAND ID   STATE        DELIVERY  RUNS  PICKS"));
  // A's timeCreated is kT0 + 100 and its timeUpdated is the clock's kT0 + 1000.
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex("zrid1.cmd.a  SUCCEEDED +ACK +1 +2 +2023-11-14T22:15:00Z +"
                                      "2023-11-14T22:30:00Z"));
  // Columns line up: every row starts its state where the header does.
  for (const std::string& l : lines) EXPECT_EQ(l.find_first_not_of(' ', 11), 13u) << l;
}

// A stored id with a terminal escape and a BEL byte must not reach the terminal raw. The table
// prints such an id quoted, with \x1b and \a escapes.
TEST_F(InspectTest, StoredBytesCannotReachTheTerminal) {
  store::CommandHeader h = NewHeader("zrid1.cmd.\x1b]0;owned\x07", kT0 + 300);
  ASSERT_TRUE(store_->CommandPut(h).ok());
  const Outcome table = RunArgs({"list"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_THAT(table.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(table.out, HasSubstr(R"("zrid1.cmd.\x1b]0;owned\a")"));
}

// A header that does not decode is where an operator most needs to look: it is listed (last)
// and shown with the reason, never with its bytes.
TEST_F(InspectTest, AHeaderThatDoesNotDecodeIsListedAndShown) {
  // The raw insert skips the encoder. countRuns as a string cannot decode into the header.
  store::fakes::RawDb raw(DbPath());
  raw.Query("INSERT INTO commandBucket (k, v) VALUES (?, ?)",
            {"zrid1.cmd.bad", R"({"commandId":"zrid1.cmd.bad","countRuns":"many"})"});
  // The bad header is listed after every decodable command.
  const Json list = RunJson({"list"});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["commandId"], "zrid1.cmd.bad");
  EXPECT_THAT(list[3]["error"].get<std::string>(), HasSubstr("decode command header"));
  const Outcome table = RunArgs({"list"});
  EXPECT_THAT(table.out,
              HasSubstr("zrid1.cmd.bad  (header does not decode: decode command header"));

  const Json show = RunJson({"show", "zrid1.cmd.bad"});
  EXPECT_THAT(show["header"]["error"].get<std::string>(), HasSubstr("decode command header"));
  // The length of the stored text: the 48 bytes of the JSON inserted above.
  EXPECT_EQ(show["header"]["bytes"], 48);
  // There is no run record for this id and no files under the state root, so lastReport is null
  // and files is empty.
  EXPECT_EQ(show["lastReport"], nullptr);
  EXPECT_EQ(show["files"], Json::array());
}

// Queue lists entries by sequence and joins each with the current header state.
TEST_F(InspectTest, QueueShowsTheOrderTheStatesAndWhatWasSetAside) {
  const Json queue = RunJson({"queue"});
  const Json& waiting = queue["waiting"];
  ASSERT_EQ(waiting.size(), 3u) << queue.dump();
  EXPECT_EQ(waiting[0]["sequence"], 1);
  EXPECT_EQ(waiting[0]["commandId"], "zrid1.cmd.b");
  EXPECT_EQ(waiting[0]["state"], "WAITING");
  EXPECT_EQ(waiting[1]["sequence"], 2);
  EXPECT_EQ(waiting[1]["commandId"], "zrid1.cmd.c");
  EXPECT_EQ(waiting[1]["state"], "IN_PROGRESS");  // now, not as it was queued
  EXPECT_EQ(waiting[2]["sequence"], 9);
  // Entry 9 is shown in the queue with its decode error, not dropped.
  EXPECT_THAT(waiting[2]["error"].get<std::string>(), HasSubstr("decode command header"));
  ASSERT_EQ(queue["setAside"].size(), 1u);
  EXPECT_EQ(queue["setAside"][0]["sequence"], 7);
  // The 4 bytes of "nope".
  EXPECT_EQ(queue["setAside"][0]["bytes"], 4);
  // The last sequence the store handed out. The raw inserts at 7 and 9 did not move it.
  EXPECT_EQ(queue["lastSequence"], 2);

  const Outcome table = RunArgs({"queue"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_THAT(table.out, ::testing::ContainsRegex("1 +zrid1.cmd.b +WAITING\n"
                                                  "2 +zrid1.cmd.c +IN_PROGRESS\n"
                                                  "9 +\\(entry does not decode: "));
  EXPECT_THAT(table.out, HasSubstr("last sequence number: 2\n"));
  // The set-aside table lists sequence and size, not the entry's bytes.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("set aside.*\nSEQ +BYTES +ERROR\n7 +4 +"));
}

TEST_F(InspectTest, ShowGivesHeaderRecordsAndFilesButNoFileContents) {
  const Json show = RunJson({"show", "zrid1.cmd.a"});
  const Json& header = show["header"];
  // Every field of the header, unset ones too.
  EXPECT_EQ(header.size(), static_cast<size_t>(store::CommandHeader::descriptor()->field_count()));
  EXPECT_EQ(header["commandId"], "zrid1.cmd.a");
  EXPECT_EQ(header["commandState"], "SUCCEEDED");
  EXPECT_EQ(header["countRuns"], 1);
  EXPECT_EQ(header["requestedCancel"], false);
  // a was created at kT0 + 100.
  EXPECT_EQ(header["timeCreated"], "2023-11-14T22:15:00Z");
  // An unset timestamp comes out as null.
  EXPECT_EQ(header["timeCancelReceived"], nullptr);

  EXPECT_EQ(show["processRecord"]["picks"], 2);
  EXPECT_EQ(show["processRecord"]["process"]["pid"], 4242);
  EXPECT_EQ(show["processRecord"]["process"]["bootId"], "boot-1");
  EXPECT_EQ(show["lastReport"]["lifecycleState"], "SUCCEEDED");
  EXPECT_EQ(show["lastReport"]["outputContent"]["outputType"], "OBJECT_STORAGE_URI");
  EXPECT_EQ(show["lastReport"]["outputContent"]["exitCode"], 0);
  // This comes from ContentRecord's execution timeout of 60.
  EXPECT_EQ(show["content"]["executionTimeOutInSeconds"], 60);

  const store::StateLayout l(dir_.path());
  // Each listed file is keyed by path, with its mode string and size.
  std::map<std::string, std::pair<std::string, int64_t>> files;  // path -> mode, size
  for (const Json& f : show["files"]) files[f["path"]] = {f["mode"], f["size"]};
  // The content file's size is read from disk. The working directory's size is taken from the
  // output itself, because a directory's size depends on the filesystem.
  const std::map<std::string, std::pair<std::string, int64_t>> want = {
      {l.ContentDir() + "/zrid1.cmd.a",
       {"0600",
        static_cast<int64_t>(testing_util::ReadFile(l.ContentDir() + "/zrid1.cmd.a").size())}},
      {l.WorkingDirRoot() + "/zrid1.cmd.a",
       {"0700", files[l.WorkingDirRoot() + "/zrid1.cmd.a"].second}},
      {l.WorkingDirRoot() + "/zrid1.cmd.a/script.sh", {"0700", sizeof(kScriptText) - 1}},
      {l.WorkingDirRoot() + "/zrid1.cmd.a/stdout", {"0600", sizeof(kStdoutFile) - 1}},
  };
  // The content file, the working directory and its two files, and nothing else.
  EXPECT_EQ(files, want);

  const Outcome table = RunArgs({"show", "zrid1.cmd.a"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  // The table indents header and record fields by two spaces and names nested members with dotted
  // paths.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  commandState +SUCCEEDED\n"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  process.pid +4242\n"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  outputContent.exitCode +0\n"));
  // The script file line gives its mode 0700, its 20 bytes and its full path.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  file +0700 +20 +" + dir_.path() +
                                                  "/commands/wd/zrid1.cmd.a/script.sh\n"));
}

// Ids that could escape the store's directories are rejected as invalid keys. An unknown id gives
// its own error.
TEST_F(InspectTest, ShowOfAnUnknownOrBadIdIsAnError) {
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"zrid1.cmd.none", "command zrid1.cmd.none is not in the store"},
      {"../db", R"(invalid key "../db")"},
      {"/etc", R"(invalid key "/etc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // "--" ends options, so any id is taken as the argument to show.
    const Outcome o = RunArgs({"show", "--", c.id});
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.out, "");
    // Errors go to standard error with the program prefix and a newline, and nothing goes to
    // standard output.
    EXPECT_EQ(o.err, "tolvex-state: " + c.error + "\n");
  }
}

TEST_F(InspectTest, SecretsAreShownOnlyWhenRootAsksForThem) {
  // The markers hidden by default: a's script and output URL, and c's source URL, inline output
  // and retry token.
  const std::vector<std::string> secrets = {"TOPSECRETSCRIPT", "OUTPUTPARSECRET", "SOURCEPARSECRET",
                                            kInlineOutput, kRetryToken};
  for (const bool json : {false, true}) {
    // a carries an inline script and an output URL. c carries a source URL and inline output.
    for (const std::string id : {"zrid1.cmd.a", "zrid1.cmd.c"}) {
      SCOPED_TRACE(id + (json ? " json" : " table"));
      std::vector<std::string> args = {"show", id};
      if (json) args.insert(args.begin(), "-json");
      const Outcome hidden = RunArgs(args);
      ASSERT_EQ(hidden.exitStatus, 0) << hidden.err;
      for (const std::string& s : secrets) EXPECT_THAT(hidden.out, Not(HasSubstr(s)));
      EXPECT_THAT(hidden.out, Not(HasSubstr(kStdoutFile)));
      // What stays: where the URLs point, and how big the hidden values are.
      EXPECT_THAT(hidden.out, HasSubstr("https://objectstorage.example.com"));
      // A hidden value is replaced by its size, such as "<7 bytes, hidden>".
      EXPECT_THAT(hidden.out, HasSubstr(" bytes, hidden>"));

      // The run is as root (euid 0), so -show-secrets is allowed.
      args.insert(args.begin(), "-show-secrets");
      const Outcome shown = RunArgs(args);
      ASSERT_EQ(shown.exitStatus, 0) << shown.err;
      EXPECT_THAT(shown.out, HasSubstr(kRetryToken));
      // Even -show-secrets never prints file contents.
      EXPECT_THAT(shown.out, Not(HasSubstr(kStdoutFile)));
      if (id == "zrid1.cmd.a") {
        EXPECT_THAT(shown.out, HasSubstr(kScriptText));
        EXPECT_THAT(shown.out, HasSubstr("OUTPUTPARSECRET"));
      } else {
        EXPECT_THAT(shown.out, HasSubstr("SOURCEPARSECRET"));
        EXPECT_THAT(shown.out, HasSubstr(kInlineOutput));
      }
    }
  }
  // List and queue render no record content, so none of the markers may appear.
  for (const char* command : {"list", "queue"}) {
    const Outcome o = RunArgs({command});
    for (const std::string& s : secrets) EXPECT_THAT(o.out, Not(HasSubstr(s))) << command;
  }
}

TEST_F(InspectTest, ShowSecretsIsRefusedToOtherUsers) {
  // An euid other than 0 is refused at once, with exit 1 and nothing on standard output.
  const Outcome o = RunArgs({"-show-secrets", "show", "zrid1.cmd.a"}, /*euid=*/1000);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("-show-secrets"));
  EXPECT_THAT(o.err, HasSubstr("root only"));
  // Without it, other users get the redacted view (when they can read the store at all).
  EXPECT_EQ(RunArgs({"show", "zrid1.cmd.a"}, 1000).exitStatus, 0);
}

// Each member of a stored record is shown by what its name says it holds.
TEST_F(InspectTest, RecordMembersAreRedactedByWhatTheyHold) {
  // Redaction goes by member name, at any depth and in arrays. Par, Url and Uri values keep only
  // the scheme, host and port; a Uri value that is not a URL is hidden whole. Text, Output and KEY
  // values are hidden with their size. textSha256, secretId, outputType and parameters are kept.
  // URLs inside free text such as message lose their paths.
  const Json record = {
      {"objectStoragePar", "https://par.example.com/p/SECRET1/n/ns/b/bk/o/"},
      {"scriptUrl", "http://h.example.com:8080/SECRET2?sig=SECRET3"},
      {"sourceUri", "not a url SECRET4"},
      {"deploymentText", "SECRET5"},
      {"executionOutput", "SECRET6"},
      {"textSha256", "abc123"},
      {"secretId", "zrid1.vaultsecret.x"},
      {"outputType", "TEXT"},
      {"parameters", "kept"},
      {"message", "upload to https://h.example.com/p/SECRET7/o failed: 403; see ftp://f.example"},
      {"nested", {{"contentText", "SECRET8"}, {"count", 3}}},
      {"scriptUrls", {"https://a.example.com/SECRET9", "https://b.example.com/x"}},
      {"PRIVATE_KEY", "SECRET10"},
  };
  // b had no run record. This raw JSON becomes its lastReport.
  ASSERT_TRUE(store_->CommandRunPut("zrid1.cmd.b", record.dump()).ok());
  const Json shown = RunJson({"show", "zrid1.cmd.b"})["lastReport"];
  const Json want = {
      {"objectStoragePar", "https://par.example.com"},
      {"scriptUrl", "http://h.example.com:8080"},
      {"sourceUri", "<17 bytes, hidden>"},
      {"deploymentText", "<7 bytes, hidden>"},
      {"executionOutput", "<7 bytes, hidden>"},
      {"textSha256", "abc123"},
      {"secretId", "zrid1.vaultsecret.x"},
      {"outputType", "TEXT"},
      {"parameters", "kept"},
      {"message", "upload to https://h.example.com failed: 403; see ftp://f.example"},
      {"nested", {{"contentText", "<7 bytes, hidden>"}, {"count", 3}}},
      {"scriptUrls", {"https://a.example.com", "https://b.example.com"}},
      {"PRIVATE_KEY", "<8 bytes, hidden>"},
  };
  EXPECT_EQ(shown, want) << shown.dump(2);
  // With -show-secrets, the record comes back exactly as stored.
  EXPECT_EQ(RunJson({"-show-secrets", "show", "zrid1.cmd.b"})["lastReport"], record);
}

// Runs every sub-command in both forms.
void InspectEverything(const std::function<Outcome(std::vector<std::string>)>& run) {
  // This runs every sub-command as a table and as JSON, eight runs in all. The last one needs
  // root, which RunArgs defaults to.
  for (const bool json : {false, true}) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"list"},
                                               {"queue"},
                                               {"show", "zrid1.cmd.a"},
                                               {"-show-secrets", "show", "zrid1.cmd.c"}}) {
      if (json) args.insert(args.begin(), "-json");
      const Outcome o = run(args);
      EXPECT_EQ(o.exitStatus, 0) << o.err;
    }
  }
}

TEST_F(InspectTest, ReadsWhileTheAgentRunsAndChangesNothing) {
  // The store stays open, as the running agent holds it: -wal and -shm exist.
  const Files before = FilesIn(DbDir());
  // The store is still open, so the database has its write-ahead log and index beside it.
  ASSERT_TRUE(before.count("tolvex.db-wal") && before.count("tolvex.db-shm"));
  InspectEverything([&](std::vector<std::string> a) { return RunArgs(std::move(a)); });
  const Files after = FilesIn(DbDir());
  // The database and its log byte for byte, and no other file. (Readers mark their place in
  // the -shm index while the agent runs: that is how the log knows what it may overwrite.)
  EXPECT_TRUE(after.at("tolvex.db") == before.at("tolvex.db"));
  EXPECT_TRUE(after.at("tolvex.db-wal") == before.at("tolvex.db-wal"));
  // No file was added or removed.
  EXPECT_EQ(Names(after), Names(before));
  // The agent's store goes on working.
  store::CommandHeader d = NewHeader("zrid1.cmd.d", kT0 + 400);
  // A write still succeeds, so the reads left no lock behind.
  EXPECT_TRUE(store_->CommandPut(d).ok());
}

TEST_F(InspectTest, ReadsAStoppedAgentsStoreWithoutTouchingAnyFile) {
  store_.reset();  // the agent stopped: the log is folded into the database and removed
  const Files before = FilesIn(DbDir());
  // Closing folds the log into the database and removes the -wal and -shm files, leaving one file.
  ASSERT_EQ(before.size(), 1u) << Names(before);
  InspectEverything([&](std::vector<std::string> a) { return RunArgs(std::move(a)); });
  const Files after = FilesIn(DbDir());
  // Every byte is the same, and no -wal or -shm file was created.
  EXPECT_TRUE(after == before) << Names(before) << "-> " << Names(after);
  EXPECT_EQ(RunJson({"list"}).size(), 3u);
}

TEST_F(InspectTest, ReadsTheStoreAKilledAgentLeft) {
  // A copy of the files while the store is open is what kill -9 leaves: the last
  // transactions only in the log, beside its index.
  testing_util::TempDir killed("tolvex-killed");
  const store::StateLayout copy(killed.path());
  std::filesystem::create_directories(copy.DatabaseDir());
  // Copying while the store is open captures the database with its last transactions still only in
  // the log.
  for (const char* name : {"tolvex.db", "tolvex.db-wal", "tolvex.db-shm"}) {
    std::filesystem::copy_file(DbDir() + "/" + name, copy.DatabaseDir() + "/" + name);
  }
  // The original store is closed after the copy, so the copy's log is left unfolded.
  store_.reset();
  const Files before = FilesIn(copy.DatabaseDir());
  // A non-empty log means the copy holds transactions not yet in the database.
  ASSERT_GT(before.at("tolvex.db-wal").size(), 0u);

  const Outcome o = RunArgs({"-json", "list"}, 0, killed.path());
  ASSERT_EQ(o.exitStatus, 0) << o.err;
  // All three commands are visible, so the log was read.
  EXPECT_EQ(Json::parse(o.out).size(), 3u);
  // Every file, the index too: it is opened read-only.
  const Files after = FilesIn(copy.DatabaseDir());
  EXPECT_TRUE(after == before) << Names(before) << "-> " << Names(after);

  // Without the index, reading the log would create one: refused, nothing made.
  std::filesystem::remove(copy.DatabaseDir() + "/tolvex.db-shm");
  const Outcome refused = RunArgs({"list"}, 0, killed.path());
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.err, HasSubstr("tolvex.db-shm is missing"));
  // The refusal left no new index behind.
  EXPECT_FALSE(std::filesystem::exists(copy.DatabaseDir() + "/tolvex.db-shm"));
}

TEST_F(InspectTest, ReadsWhileAnotherConnectionHoldsAWriteTransaction) {
  store::fakes::RawDb writer(DbPath());
  // BEGIN IMMEDIATE takes the write lock, and the insert below stays uncommitted until COMMIT.
  writer.Exec("BEGIN IMMEDIATE");
  store::CommandHeader e = NewHeader("zrid1.cmd.e", kT0 + 500);
  writer.Query("INSERT INTO commandBucket (k, v) VALUES (?, ?)",
               {"zrid1.cmd.e", store::EncodeHeader(e)});
  // The open write does not stop the read, which sees the last committed state.
  EXPECT_EQ(RunJson({"list"}).size(), 3u);
  // After the commit, the next read sees the new command.
  writer.Exec("COMMIT");
  const Json list = RunJson({"list"});
  ASSERT_EQ(list.size(), 4u);
  // e was created at kT0 + 500, the latest time, so it is listed last.
  EXPECT_EQ(list[3]["commandId"], "zrid1.cmd.e");
}

// There are three kinds of missing store: no root, an empty root, and a root whose db directory
// has no database. Each must fail without creating anything.
TEST(InspectStoreTest, AMissingStoreIsAnErrorAndNothingIsCreated) {
  testing_util::TempDir dir;
  std::filesystem::create_directories(dir.Path("with-db-dir/db"));
  std::filesystem::create_directories(dir.Path("empty"));
  for (const std::string& root : {dir.Path("absent"), dir.Path("empty"), dir.Path("with-db-dir")}) {
    SCOPED_TRACE(root);
    Invocation inv;
    inv.stateRoot = root;
    for (const Command command : {Command::kList, Command::kQueue, Command::kShow}) {
      inv.command = command;
      inv.commandId = "zrid1.cmd.a";
      // The empty Environment means euid 0 and the real clock and sleeper.
      const Outcome o = inspect::Run(inv, {});
      EXPECT_EQ(o.exitStatus, 1);
      EXPECT_EQ(o.out, "");
      // The error names the database path under the given root.
      EXPECT_EQ(o.err, "tolvex-state: no command store at " + root + "/db/tolvex.db\n");
    }
  }
  // The absent root must still not exist, and the other two must still be empty.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("absent")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("empty")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("with-db-dir/db")));
}

// Options are accepted before or after the sub-command, in -name=value form, with a single or
// double dash, and with "--" before an id that starts with a dash.
TEST(InspectArgsTest, ParsesSubCommandsAndOptions) {
  const struct {
    std::vector<std::string> args;
    Command command;
    std::string id;
    std::string root;
    bool json;
    bool secrets;
  } cases[] = {
      {{"list"}, Command::kList, "", "", false, false},
      {{"-json", "queue"}, Command::kQueue, "", "", true, false},
      {{"show", "zrid1.cmd.a", "--show-secrets"}, Command::kShow, "zrid1.cmd.a", "", false, true},
      {{"-state-root=/x", "-json=false", "list"}, Command::kList, "", "/x", false, false},
      {{"-state-root", "/y", "show", "--", "-odd-id"},
       Command::kShow,
       "-odd-id",
       "/y",
       false,
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tolvex-state");
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseResult r = ParseArgs(args, "9.9.9");
    ASSERT_FALSE(r.exitStatus.has_value()) << r.output;
    EXPECT_EQ(r.invocation.command, c.command);
    EXPECT_EQ(r.invocation.commandId, c.id);
    EXPECT_EQ(r.invocation.stateRoot, c.root);
    EXPECT_EQ(r.invocation.json, c.json);
    EXPECT_EQ(r.invocation.showSecrets, c.secrets);
  }
}

// Help exits 0 with the usage text. Bad usage exits 2 with the error first and the usage text
// after it.
TEST(InspectArgsTest, HelpNamesTheAgentVersionAndBadUsageExitsTwo) {
  const ParseResult help = ParseArgs({"tolvex-state", "-h"}, "1.44.0-test");
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_THAT(help.output, HasSubstr("tolvex 1.44.0-test"));
  EXPECT_THAT(help.output, HasSubstr("-show-secrets"));
  EXPECT_THAT(help.output, HasSubstr("-state-root string"));

  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{}, "missing sub-command"},
      {{"status"}, R"(unknown sub-command "status")"},
      {{"show"}, "show needs a command id"},
      {{"list", "x"}, R"(unexpected argument "x" after list)"},
      {{"-verbose", "list"}, "flag provided but not defined: -verbose"},
      {{"-json=maybe", "list"}, R"(invalid boolean value "maybe" for -json)"},
      {{"list", "-state-root"}, "flag needs an argument: -state-root"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tolvex-state");
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseResult r = ParseArgs(args, "1.44.0-test");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_THAT(r.output, ::testing::StartsWith(c.error));
    EXPECT_THAT(r.output, HasSubstr("Usage: tolvex-state"));
  }
}

TEST(InspectArgsTest, StateRootComesFromTheOptionOrTheAgentsConfig) {
  testing_util::TempDir dir;
  const std::string config = dir.Path("config.yml");
  // The config file also holds another setting. Only stateRoot is used here.
  testing_util::WriteFile(config, "stateRoot: /srv/agent-state\nlogDir: \"\"\n");
  Invocation inv;
  inv.agentConfig = config;
  // With no -state-root, the stateRoot of the given config.yml is used.
  EXPECT_EQ(ResolveStateRoot(inv), "/srv/agent-state");
  inv.stateRoot = "/given";
  // -state-root wins over the config file.
  EXPECT_EQ(ResolveStateRoot(inv), "/given");
}

}  // namespace
}  // namespace tolvex::inspect
