/*
 * Tests the stage deployment log. They check the exact prefix and escaping of formatted lines and
 * that times are truncated to whole seconds. They check what Open creates and the errors it
 * returns, and that step output appended to the same file stays between whole lines. They check
 * that concurrent writers on two logs keep their lines whole, apart and in each writer's order,
 * and that WriteDeploymentLog always reaches the main log. Times come from a fake clock, and lines
 * are checked by parsing them back as JSON.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin::deployutils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::ReadFile;
using testing_util::TempDir;

// getline drops the empty piece after a final newline, so a file of n complete lines gives n
// entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Seconds since the epoch of an RFC 3339 time with whole seconds and "Z" or "+hh:mm".
int64_t ParseRfc3339(const std::string& text) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))")))
      << text;
  // On a failed match m is empty and 0 is returned, after EXPECT_TRUE has already recorded the
  // failure.
  if (m.empty()) return 0;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, which gives the wall-clock value as if there were no offset;
  // the offset is then removed. For example, 10:00+01:00 is 09:00 UTC, so a "+" offset is
  // subtracted.
  int64_t local = timegm(&tm);
  if (m[7] == "Z") return local;
  int64_t offset = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
  return m[8] == "+" ? local - offset : local + offset;
}

TEST(DeploymentLogLineTest, MembersInOrderWithHtmlCharactersEscaped) {
  struct Case {
    DeployLevel level;
    std::string msg;
    std::string want_prefix;
  };
  const Case cases[] = {
      {DeployLevel::kInfo, "Downloading artifacts",
       R"({"level":"info","msg":"Downloading artifacts","time":")"},
      {DeployLevel::kError, "a <b> & c",
       R"({"level":"error","msg":"a \u003cb\u003e \u0026 c","time":")"},
      {DeployLevel::kInfo, "quote \" back\\slash\nnew line\ttab",
       R"({"level":"info","msg":"quote \" back\\slash\nnew line\ttab","time":")"},
      {DeployLevel::kInfo, "", R"({"level":"info","msg":"","time":")"},
  };
  // 0.9 s into a second: whole seconds are cut, not rounded.
  base::TimePoint now(std::chrono::milliseconds(1700000000900));
  for (const Case& c : cases) {
    std::string line = FormatDeploymentLogLine(c.level, c.msg, now);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The message with "\n" must come out escaped, so the only raw newline is the final one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per message: " << line;
    EXPECT_TRUE(line.starts_with(c.want_prefix)) << line;
    // Parsing back checks that the escaped text decodes to the original message, the empty one
    // included.
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["msg"], c.msg);
    EXPECT_EQ(ParseRfc3339(parsed["time"]), 1700000000) << parsed["time"];
  }
}

class DeploymentLoggerTest : public ::testing::Test {
 protected:
  TempDir tmp_{"deploylog"};
  base::FakeClock clock_;
};

TEST_F(DeploymentLoggerTest, OpenMakesStageDirEmptiesLogAndWritesFirstLine) {
  std::string stage = tmp_.Path("wd/devopsdeployment-1/stage-1");
  std::string out = stage + "/stdout";
  // Only wd exists beforehand; devopsdeployment-1 and stage-1 must be created by Open.
  ASSERT_EQ(mkdir(tmp_.Path("wd").c_str(), 0700), 0);
  auto log = DeploymentLogger::Open(stage, out, "devopsdeployment-1/stage-1", clock_);
  ASSERT_TRUE(log.ok()) << log.status();
  EXPECT_EQ((*log)->path(), out);
  // Exact modes for the directories made, whatever the umask; parents made too.
  EXPECT_EQ(testing_util::PermissionsOf(stage), 0774u);
  EXPECT_EQ(testing_util::PermissionsOf(tmp_.Path("wd/devopsdeployment-1")), 0774u);
  // wd was made here with 0700, and the test expects Open to leave the mode of a directory that
  // already existed alone.
  EXPECT_EQ(testing_util::PermissionsOf(tmp_.Path("wd")), 0700u) << "existing parents stay";
  std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(lines[0])["msg"],
      "Deployment Log for deploymentId/stageId devopsdeployment-1/stage-1 is created at " + out);

  // A second run of the stage starts from an empty log.
  ASSERT_TRUE((*log)->Write(DeployLevel::kInfo, "first run").ok());
  // The logger is the only owner, so reset runs its destructor and closes the descriptor before
  // the second Open truncates the file.
  log->reset();
  auto again = DeploymentLogger::Open(stage, out, "k", clock_);
  ASSERT_TRUE(again.ok()) << again.status();
  lines = Lines(ReadFile(out));
  // Only one line remains, because O_TRUNC removed both the opening line and "first run".
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("deploymentId/stageId k is created"));
}

TEST_F(DeploymentLoggerTest, NewLogFileGetsMode0744) {
  std::string out = tmp_.Path("s/stdout");
  auto log = DeploymentLogger::Open(tmp_.Path("s"), out, "k", clock_);
  ASSERT_TRUE(log.ok()) << log.status();
  // open() applies the umask to 0744; with the test's usual 022 that leaves it whole.
  EXPECT_EQ(testing_util::PermissionsOf(out), 0744u & ~testing_util::CurrentUmask());
}

TEST_F(DeploymentLoggerTest, OpenFailuresAreReturned) {
  testing_util::WriteFile(tmp_.Path("file"), "x");
  ASSERT_EQ(mkdir(tmp_.Path("dir").c_str(), 0700), 0);
  // Because dir/stdout is a directory, making dir succeeds and the open of stdout fails with
  // EISDIR; file/stage fails earlier, while making directories below a regular file.
  ASSERT_EQ(mkdir(tmp_.Path("dir/stdout").c_str(), 0700), 0);
  struct Case {
    std::string stage, out, want;
  };
  const Case cases[] = {
      {tmp_.Path("file/stage"), tmp_.Path("file/stage/stdout"), "not a directory"},
      {tmp_.Path("dir"), tmp_.Path("dir/stdout"), "is a directory"},
  };
  for (const Case& c : cases) {
    auto log = DeploymentLogger::Open(c.stage, c.out, "k", clock_);
    ASSERT_FALSE(log.ok()) << c.stage;
    EXPECT_THAT(log.status().message(), HasSubstr(c.want));
  }
}

TEST_F(DeploymentLoggerTest, StepOutputAppendedMeanwhileIsKeptBetweenLines) {
  std::string out = tmp_.Path("s/stdout");
  auto log = DeploymentLogger::Open(tmp_.Path("s"), out, "k", clock_);
  ASSERT_TRUE(log.ok()) << log.status();
  // A step process appends its output to the same file while the log is open.
  int step = open(out.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(step, 0);
  ASSERT_EQ(write(step, "step output\n", 12), 12);
  close(step);
  // Advancing 5 s makes the last line's time differ from the first, so the check shows the time is
  // read from the clock at each write.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE((*log)->Write(DeployLevel::kError, "after the step").ok());
  std::vector<std::string> lines = Lines(ReadFile(out));
  // The opening line, the step output and the new line, in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "step output");
  nlohmann::json last = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["msg"], "after the step");
  EXPECT_EQ(ParseRfc3339(last["time"]),
            std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
}

TEST_F(DeploymentLoggerTest, ConcurrentLoggersStayApartAndLinesStayWhole) {
  // Two writers per log each write 300 lines, which gives 600 lines plus the opening one, the 1u +
  // 2 * kLines checked below.
  constexpr int kLines = 300;
  auto a = DeploymentLogger::Open(tmp_.Path("a"), tmp_.Path("a/stdout"), "a", clock_);
  auto b = DeploymentLogger::Open(tmp_.Path("b"), tmp_.Path("b/stdout"), "b", clock_);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two writers on each log, one per deployment run in two threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    for (auto* log : {&*a, &*b}) {
      DeploymentLogger* l = log->get();
      // Tags are a0, a1, b0 and b1: the first character names the log and the second the writer,
      // both checked below.
      std::string tag = (l == a->get() ? "a" : "b") + std::to_string(t);
      threads.emplace_back([l, tag] {
        // Long enough lines that a split write would show.
        std::string pad(2000, tag[0]);
        for (int i = 0; i < kLines; ++i) {
          EXPECT_TRUE(l->Write(DeployLevel::kInfo, tag + " " + std::to_string(i) + " " + pad).ok());
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  for (const auto& [log, name] : {std::pair{&*a, 'a'}, std::pair{&*b, 'b'}}) {
    std::vector<std::string> lines = Lines(ReadFile((*log)->path()));
    ASSERT_EQ(lines.size(), 1u + 2 * kLines);
    // next holds the number expected next for each of writers 0 and 1; a message is tag, space,
    // counter, space, pad, so "a1 17 aaa..." yields "17" from position 3 to the next space.
    std::vector<int> next(2, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
      nlohmann::json parsed = nlohmann::json::parse(lines[i]);
      std::string msg = parsed["msg"];
      ASSERT_EQ(msg[0], name) << "a line of the other run: " << msg.substr(0, 10);
      int writer = msg[1] - '0';
      // Each writer's lines in its own order.
      EXPECT_EQ(msg.substr(3, msg.find(' ', 3) - 3), std::to_string(next[writer]++));
    }
  }
}

// The main log is captured in call order; the stage log gets only the two calls given a logger,
// after its opening line.
TEST(WriteDeploymentLogTest, MainLogAlwaysStageLogWhenGiven) {
  TempDir tmp("deploylog");
  base::FakeClock clock;
  auto log = DeploymentLogger::Open(tmp.Path("s"), tmp.Path("s/stdout"), "k", clock);
  ASSERT_TRUE(log.ok()) << log.status();
  testing_util::LogCapture main_log;
  WriteDeploymentLog(nullptr, "only main", DeployLevel::kInfo);
  WriteDeploymentLog(log->get(), "both, error", DeployLevel::kError);
  WriteDeploymentLog(log->get(), "both, info", DeployLevel::kInfo);
  EXPECT_THAT(main_log.Messages(), ElementsAre("only main", "both, error", "both, info"));
  std::vector<std::string> lines = Lines(ReadFile(tmp.Path("s/stdout")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"error","msg":"both, error",)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"level":"info","msg":"both, info",)")) << lines[2];
}

}  // namespace
}  // namespace tolvex::plugin::deployutils
