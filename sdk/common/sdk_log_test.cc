#include "sdk/common/sdk_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "sdk/common/strings.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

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
    EXPECT_EQ(SdkLogger::ParseLevel(c.value), c.want) << c.value.value_or("<unset>");
  }
}

TEST(SdkLogTest, WritesLinesOfItsLevelToTheLogFile) {
  testing_util::TempDir dir("tolvex-sdk-log");
  const std::filesystem::path file = dir.Path("sdk.log");
  std::map<std::string, std::string> env = {{"ZRI_SDK_DEBUG", "debug"},
                                            {"ZRI_SDK_LOG_OUTPUT_MODE", "FILE"},
                                            {"ZRI_SDK_LOG_FILE", file.string()}};
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::shared_ptr<SdkLogger> log = SdkLogger::FromEnvironment(getenv);
  EXPECT_EQ(log->level(), SdkLogLevel::kDebug);
  const int debug_line = __LINE__ + 1;
  ZSDK_DEBUG(*log, "operation attempt #{}", 2);
  ZSDK_VERBOSE(*log, "not written");
  ZSDK_INFO(*log, "ends with a line feed\n");

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_]+\.cc:\d+: )");
  EXPECT_TRUE(lines[0].starts_with("INFO ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": logger level set to:  2")) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[0].substr(5), stamp)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("DEBUG ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("sdk_log_test.cc:" + std::to_string(debug_line) +
                                 ": operation attempt #2"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(": ends with a line feed")) << lines[2];
}

TEST(SdkLogTest, UnsetWritesNothing) {
  std::shared_ptr<SdkLogger> log =
      SdkLogger::FromEnvironment([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(log->level(), SdkLogLevel::kNone);
  EXPECT_FALSE(log->IfInfo());
  bool evaluated = false;
  ZSDK_INFO(*log, "{}", [&] {
    evaluated = true;
    return 1;
  }());
  EXPECT_FALSE(evaluated);  // arguments are not even formatted
}

TEST(SdkLogTest, CapturingKeepsMessagesOfEnabledLevels) {
  std::shared_ptr<SdkLogger> log = SdkLogger::Capturing(SdkLogLevel::kInfo);
  ZSDK_INFO(*log, "a {}", 1);
  ZSDK_DEBUG(*log, "b");
  EXPECT_EQ(log->Captured(), std::vector<std::string>{"a 1"});
}

TEST(SdkLogTest, DebuglnJoinsOperandsAsPlainText) {
  std::shared_ptr<SdkLogger> log = SdkLogger::Capturing(SdkLogLevel::kDebug);
  ZSDK_DEBUGLN(*log, "not a {format}", 42, std::string("x"));
  std::shared_ptr<SdkLogger> info = SdkLogger::Capturing(SdkLogLevel::kInfo);
  ZSDK_DEBUGLN(*info, "dropped");
  EXPECT_EQ(log->Captured(), std::vector<std::string>{"not a {format} 42 x\n"});
  EXPECT_TRUE(info->Captured().empty());
}

}  // namespace
}  // namespace tolvex::sdk
