// The process-wide main log. The tests run in declaration order: the first one sees the log
// before any SetupLogger call.
#include "agent/common/logger/log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ECMAScript regular expressions (gtest's own ones on this platform lack \d).
MATCHER_P(ContainsRe, re, "contains regular expression " + std::string(re)) {
  // Searches anywhere in the text, so the pattern need not cover the whole log.
  return std::regex_search(std::string(arg), std::regex(re));
}
// Requires the pattern to cover the entire string; it is used where the captured output must be
// exactly one line.
MATCHER_P(MatchesRe, re, "matches regular expression " + std::string(re)) {
  return std::regex_match(std::string(arg), std::regex(re));
}

// Puts a backslash before each regular-expression metacharacter ($& is the matched character). For
// example, "a.b" becomes "a\.b", so a literal path can be spliced into a pattern.
std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.$^{}()|*+?\\\[\]])"), R"(\$&)");
}

// Binary mode keeps the bytes unchanged, so newlines are compared exactly.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory, emptied first, so files from an earlier run can neither
// satisfy nor break the checks.
fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("logsetup_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The full-format timestamp has six microsecond digits and a trailing space. kFullPrefix adds this
// file's base name and line, as the location flag writes them.
const std::string kTime = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
const std::string kFullPrefix = kTime + R"(log_test\.cc:\d+: )";

TEST(MainLogTest, BeforeSetupLinesGoToStderrWithDateAndSecondsOnly) {
  // With no file set up yet, no plugin logger can be handed out.
  EXPECT_FALSE(FileOpened());
  EXPECT_EQ(GetPluginLogger("tolvex"), nullptr);
  ::testing::internal::CaptureStderr();
  TLOG("hello {}", 42);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The early format has no fractional seconds and no location, and the message gains exactly one
  // newline.
  EXPECT_THAT(err, MatchesRe(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello 42\n)"));
}

TEST(MainLogTest, SetupExpandsTheEnvironmentAndLogsThePathTwice) {
  fs::path root = FreshDir("env");
  ::setenv("TOLVEX_TEST_LOGROOT", root.c_str(), 1);
  const std::string configured = "$TOLVEX_TEST_LOGROOT/tolvex/tolvex.log";
  const fs::path expanded = root / "tolvex" / "tolvex.log";
  const std::string line = "logFilepath: " + configured + ", expanded: " + expanded.string() + "\n";

  int checks = 0;
  std::string file_at_check;
  // The check records how many times it runs and what the file holds at that moment. This shows it
  // runs once, and only after the second path line has reached the file.
  SetCryptoSelfCheck([&] {
    ++checks;
    file_at_check = Read(expanded);
  });
  ::testing::internal::CaptureStderr();
  SetupLogger(configured);
  std::string err = ::testing::internal::GetCapturedStderr();
  SetCryptoSelfCheck(nullptr);

  // The line names SetupLogger's own location.
  EXPECT_THAT(err, MatchesRe(kTime + R"(log\.cc:\d+: )" + Escape(line)));
  EXPECT_TRUE(FileOpened());
  EXPECT_EQ(checks, 1);
  EXPECT_THAT(file_at_check, HasSubstr(line));
  // The exact modes hold whatever the umask, because RotatingFile applies them with chmod.
  EXPECT_EQ(fs::status(expanded).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(root / "tolvex").permissions(), static_cast<fs::perms>(0744));
}

TEST(MainLogTest, EveryMessageEndsWithExactlyOneNewline) {
  fs::path dir = FreshDir("newline");
  SetupLogger((dir / "tolvex.log").string());
  TLOG("with newline\n");
  TLOG("without newline");
  TLOG("");
  TLOG("two\n\n");
  std::string content = Read(dir / "tolvex.log");
  const std::string& p = kFullPrefix;
  // The empty message leaves a bare newline after the prefix. "two\n\n" keeps both of its newlines
  // because one is added only when missing. The final $ pins the last message to the end of the
  // file.
  EXPECT_THAT(content, ContainsRe(p + "with newline\n" + p + "without newline\n" + p + "\n" + p +
                                  "two\n\n$"));
}

TEST(MainLogTest, DebugMessagesOnlyWithTheDebugOption) {
  fs::path dir = FreshDir("debug");
  SetupLogger((dir / "tolvex.log").string());
  TDEBUG("hidden {}", 1);
  // SetDebug switches the main logger's level, so only the message logged while it is on reaches
  // the file.
  SetDebug(true);
  TDEBUG("shown {}", 2);
  SetDebug(false);
  TDEBUG("hidden {}", 3);
  std::string content = Read(dir / "tolvex.log");
  EXPECT_THAT(content, HasSubstr("shown 2\n"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("hidden")));
}

TEST(MainLogTest, AnUnwritableLogLosesMessagesButTheProcessCarriesOn) {
  fs::path dir = FreshDir("unwritable");
  // A regular file where a directory is needed makes directory creation fail. The logger catches
  // the sink's exception and reports it on standard error, so TLOG itself does not throw.
  std::ofstream(dir / "blocker") << "a file, not a directory";
  ::testing::internal::CaptureStderr();
  SetupLogger((dir / "blocker" / "tolvex.log").string());
  EXPECT_NO_THROW(TLOG("lost"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("can't make directories for new logfile"));

  // The same process logs normally once pointed at a usable place.
  SetupLogger((dir / "ok" / "tolvex.log").string());
  TLOG("after");
  EXPECT_THAT(Read(dir / "ok" / "tolvex.log"), HasSubstr("after\n"));
}

TEST(MainLogTest, CloseLoggerClosesTheFileAndALaterMessageAppends) {
  fs::path dir = FreshDir("close");
  SetupLogger((dir / "tolvex.log").string());
  TLOG("before close");
  // CloseLogger only closes the descriptor. The next message reopens the same path and appends,
  // since the file is far below the size limit.
  CloseLogger();
  TLOG("service exiting.");
  std::string content = Read(dir / "tolvex.log");
  EXPECT_THAT(content, ContainsRe("before close\n.*service exiting\\.\n$"));
}

TEST(MainLogTest, PluginLoggerWritesStructuredLinesAtInfoAndAbove) {
  fs::path dir = FreshDir("plugin");
  SetupLogger((dir / "tolvex.log").string());
  auto plugin = GetPluginLogger("tolvex");
  ASSERT_NE(plugin, nullptr);
  // The plugin logger filters at info, so this debug message is dropped.
  plugin->Debug("not at info level");
  plugin->Info("plugin address", {{"network", "unix"}, {"address", "/tmp/plugin 1"}});
  plugin->Error("serve failed");
  std::string content = Read(dir / "tolvex.log");
  EXPECT_THAT(content, ::testing::Not(HasSubstr("not at info level")));
  // "[INFO] " is padded to the width of "[ERROR]", which leaves two spaces before the location.
  // The address contains a blank, so it is quoted.
  EXPECT_THAT(
      content,
      ContainsRe(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[INFO\]  log_test\.cc:\d+: )"
                 R"(tolvex: plugin address: network=unix address="/tmp/plugin 1"\n)"));
  EXPECT_THAT(content, ContainsRe(R"(\[ERROR\] log_test\.cc:\d+: tolvex: serve failed\n)"));
}

}  // namespace
}  // namespace tolvex::logger
