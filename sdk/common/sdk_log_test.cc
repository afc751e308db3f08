/*
 * Tests SdkLogger: how a level is read from an environment value, what a logger built by
 * FromEnvironment writes to its file, how an unopenable file is reported, and what Capturing
 * loggers keep. FromEnvironment takes a lookup from variable name to optional value, so each test
 * supplies its own environment instead of reading or changing the process's. The file also defines
 * its own umask that counts every call and forwards it to the kernel. The mode test uses that
 * count to check that opening the log file never changes the process-wide mask.
 */
#include "sdk/common/sdk_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "sdk/common/strings.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

// The table shows the rules: unset and "null" in either case give no logging, "i"/"d"/"v" or the
// full names pick that level, "1" means verbose, and any other text, even empty, falls back to
// info.
TEST(SdkLogTest, LevelsFromTheEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    SdkLogLevel want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, SdkLogLevel::kNone}, {"null", SdkLogLevel::kNone},
      {"NULL", SdkLogLevel::kNone},       {"i", SdkLogLevel::kInfo},
      {"Info", SdkLogLevel::kInfo},       {"d", SdkLogLevel::kDebug},
      {"DEBUG", SdkLogLevel::kDebug},     {"v", SdkLogLevel::kVerbose},
      {"VERBOSE", SdkLogLevel::kVerbose}, {"1", SdkLogLevel::kVerbose},
      {"yes", SdkLogLevel::kInfo},        {"", SdkLogLevel::kInfo},
  };
  for (const Case& c : cases) {
    // value_or labels the unset case in the failure message, since an empty optional has no text
    // to print.
    EXPECT_EQ(SdkLogger::ParseLevel(c.value), c.want) << c.value.value_or("<unset>");
  }
}

TEST(SdkLogTest, WritesLinesOfItsLevelToTheLogFile) {
  testing_util::TempDir dir("tolvex-sdk-log");
  const std::filesystem::path file = dir.Path("sdk.log");
  // The lookup below reads only this map, and any name missing from it reads as unset.
  std::map<std::string, std::string> env = {{"ZRI_SDK_DEBUG", "debug"},
                                            {"ZRI_SDK_LOG_OUTPUT_MODE", "FILE"},
                                            {"ZRI_SDK_LOG_FILE", file.string()}};
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  absl::StatusOr<std::shared_ptr<SdkLogger>> made = SdkLogger::FromEnvironment(getenv);
  ASSERT_TRUE(made.ok()) << made.status();
  std::shared_ptr<SdkLogger> log = *made;
  EXPECT_EQ(log->level(), SdkLogLevel::kDebug);
  // Holds the line of the ZSDK_DEBUG call below, so the file:line that the macro records can be
  // checked exactly.
  const int debug_line = __LINE__ + 1;
  ZSDK_DEBUG(*log, "operation attempt #{}", 2);
  // Verbose is finer than debug, so this line must not reach the file.
  ZSDK_VERBOSE(*log, "not written");
  // The trailing line feed must not be doubled; an extra empty line would make the count below
  // four.
  ZSDK_INFO(*log, "ends with a line feed\n");

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The first line is the INFO notice that set-up writes about the level, then the debug and info
  // messages.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_]+\.cc:\d+: )");
  EXPECT_TRUE(lines[0].starts_with("INFO ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": logger level set to:  2")) << lines[0];
  // substr(5) drops "INFO " so that the anchored stamp pattern starts at the date.
  EXPECT_TRUE(std::regex_search(lines[0].substr(5), stamp)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("DEBUG ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("sdk_log_test.cc:" + std::to_string(debug_line) +
                                 ": operation attempt #2"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(": ends with a line feed")) << lines[2];
}

// Always verbose, with the given output mode and path; every other name is unset. Mode and path
// are captured by value, so the lookup outlives the arguments.
SdkLogger::EnvLookup FileEnvironment(std::string mode, std::string path) {
  return [mode, path](const std::string& name) -> std::optional<std::string> {
    if (name == "ZRI_SDK_DEBUG") return "v";
    if (name == "ZRI_SDK_LOG_OUTPUT_MODE") return mode;
    if (name == "ZRI_SDK_LOG_FILE") return path;
    return std::nullopt;
  };
}

// The set-up reports a file it cannot open and leaves ending the process to its caller (this
// test would not get past the call otherwise).
TEST(SdkLogTest, UnopenableLogFileIsAnError) {
  // Two failures of open: a file in a directory that does not exist, and Path("") naming the
  // temporary directory itself.
  testing_util::TempDir dir("tolvex-sdk-log");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing directory", dir.Path("missing/sdk.log"), "no such file or directory"},
      {"a directory", dir.Path(""), "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Set-up also reports the failure on stderr, so stderr is captured around the call alone.
    absl::StatusOr<std::shared_ptr<SdkLogger>> log =
        SdkLogger::FromEnvironment(FileEnvironment("file", c.path));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(Msg(log.status()), "open " + c.path + ": " + c.error);
    // Also written through the verbose writer.
    EXPECT_TRUE(stderr_text.starts_with("VERBOSE ")) << stderr_text;
    EXPECT_TRUE(stderr_text.ends_with(": open " + c.path + ": " + c.error + "\n")) << stderr_text;
  }
}

}  // namespace

// Every umask(2) of this program, counted: the mask is process-wide, so setting it even for a
// moment changes the mode of files that other threads create meanwhile.
std::atomic<int> umask_calls{0};

}  // namespace tolvex::sdk

// With C linkage this definition is used for calls to umask across the test binary, including
// calls from the logger. It counts each call and still changes the mask through the raw system
// call.
extern "C" mode_t umask(mode_t mask) noexcept {
  tolvex::sdk::umask_calls.fetch_add(1);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace tolvex::sdk {
namespace {

// A new file gets exactly 0644 (even under a umask that would take more away) without the
// umask being touched; an existing file keeps its mode and is appended to.
TEST(SdkLogTest, LogFileModeWithoutTouchingTheUmask) {
  testing_util::TempDir dir("tolvex-sdk-log");
  const std::string fresh = dir.Path("fresh.log");
  const std::string existing = dir.Path("existing.log");
  testing_util::WriteFile(existing, "earlier line\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);

  // 077 would strip every group and other bit, so a fresh file reading 0644 later shows its mode
  // was set without the mask. The call itself is counted, which is why calls_before is read after
  // it.
  const mode_t saved = ::umask(077);
  const int calls_before = umask_calls.load();
  absl::StatusOr<std::shared_ptr<SdkLogger>> to_fresh =
      SdkLogger::FromEnvironment(FileEnvironment("f", fresh));
  ::testing::internal::CaptureStderr();  // combine also writes there
  absl::StatusOr<std::shared_ptr<SdkLogger>> to_existing =
      SdkLogger::FromEnvironment(FileEnvironment("combine", existing));
  ::testing::internal::GetCapturedStderr();
  // Taken before the restoring umask below, which would add one more call.
  const int calls = umask_calls.load() - calls_before;
  ::umask(saved);

  ASSERT_TRUE(to_fresh.ok()) << to_fresh.status();
  ASSERT_TRUE(to_existing.ok()) << to_existing.status();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(testing_util::PermissionsOf(fresh), 0644u);
  // Opening an existing file to append leaves its 0600 mode unchanged.
  EXPECT_EQ(testing_util::PermissionsOf(existing), 0600u);
  const std::string text = testing_util::ReadFile(existing);
  // New lines follow the earlier text, which shows the file is appended to and not truncated.
  EXPECT_TRUE(text.starts_with("earlier line\nINFO ")) << text;
  EXPECT_TRUE(text.ends_with("logger level set to:  3\n")) << text;
}

// With no variables set the level is kNone, so every level check is false.
TEST(SdkLogTest, UnsetWritesNothing) {
  absl::StatusOr<std::shared_ptr<SdkLogger>> made =
      SdkLogger::FromEnvironment([](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(made.ok()) << made.status();
  std::shared_ptr<SdkLogger> log = *made;
  EXPECT_EQ(log->level(), SdkLogLevel::kNone);
  EXPECT_FALSE(log->IfInfo());
  bool evaluated = false;
  // The lambda runs only if the macro evaluates its arguments; at a disabled level it must not.
  ZSDK_INFO(*log, "{}", [&] {
    evaluated = true;
    return 1;
  }());
  EXPECT_FALSE(evaluated);  // arguments are not even formatted
}

TEST(SdkLogTest, CapturingKeepsMessagesOfEnabledLevels) {
  // A capturing logger keeps each enabled message in memory as the formatted text alone, without
  // level, stamp or source.
  std::shared_ptr<SdkLogger> log = SdkLogger::Capturing(SdkLogLevel::kInfo);
  ZSDK_INFO(*log, "a {}", 1);
  ZSDK_DEBUG(*log, "b");
  EXPECT_EQ(log->Captured(), std::vector<std::string>{"a 1"});
}

TEST(SdkLogTest, DebuglnJoinsOperandsAsPlainText) {
  std::shared_ptr<SdkLogger> log = SdkLogger::Capturing(SdkLogLevel::kDebug);
  // The operands are joined with single blanks, braces in the first are left as plain text, and a
  // line feed is appended.
  ZSDK_DEBUGLN(*log, "not a {format}", 42, std::string("x"));
  std::shared_ptr<SdkLogger> info = SdkLogger::Capturing(SdkLogLevel::kInfo);
  ZSDK_DEBUGLN(*info, "dropped");
  EXPECT_EQ(log->Captured(), std::vector<std::string>{"not a {format} 42 x\n"});
  EXPECT_TRUE(info->Captured().empty());
}

}  // namespace
}  // namespace tolvex::sdk
