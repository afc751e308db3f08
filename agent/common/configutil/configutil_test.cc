/*
 * Tests the two configuration readers: which texts parse as durations, which fall back to the
 * default, and exactly which debug lines each fallback or bound writes to standard error.
 */
#include "agent/common/configutil/configutil.h"

#include "agent/common/logger/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::configutil {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::EndsWith;

// Runs `fn` with debug messages on and returns what it logged.
template <typename F>
std::string DebugOutput(F&& fn) {
  // Debug must be on for TDEBUG to print. It is switched off again afterwards, so the next test
  // starts with debug off.
  logger::SetDebug(true);
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  logger::SetDebug(false);
  return out;
}

TEST(GetIntervalOrDefaultTest, ParsesOrFallsBack) {
  struct Case {
    std::string text;
    base::Duration want;
  } cases[] = {
      {"5m", minutes(5)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"0", base::Duration::zero()},
      {"-10s", seconds(-10)},  // durations carry no bounds
      {"abc", seconds(300)},
      {"", seconds(300)},
      {"300", seconds(300)},  // a number without unit does not parse
  };
  // Every case uses a 300 s default, so an expected seconds(300) means the text was rejected.
  for (const auto& c : cases) {
    EXPECT_EQ(GetIntervalOrDefault("PollCommandInterval", c.text, 300), c.want) << c.text;
  }
}

TEST(GetIntervalOrDefaultTest, TheFallbackIsLoggedOnlyWithDebug) {
  std::string out = DebugOutput([] { GetIntervalOrDefault("PollCommandInterval", "abc", 300); });
  // The line starts with a timestamp, hence EndsWith. The text after the last colon is the
  // parser's own error message.
  EXPECT_THAT(out, EndsWith(" config option: PollCommandInterval using default duration 5m0s, "
                            ": time: invalid duration \"abc\"\n"));

  ::testing::internal::CaptureStderr();
  // Without DebugOutput, debug is off, so the identical fallback must write nothing.
  GetIntervalOrDefault("PollCommandInterval", "abc", 300);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A text that parses logs nothing, even with debug on.
  EXPECT_EQ(DebugOutput([] { GetIntervalOrDefault("PollCommandInterval", "5m", 300); }), "");
}

TEST(GetIntOrDefaultTest, BoundsTheValueCheckingTheMinimumFirst) {
  struct Case {
    int64_t value, min, max, want;
    std::string log;  // end of the debug line, empty for none
  } cases[] = {
      {0, 1, 10, 1,
       "config option:commandExecutionMaxWorkers value:0 is less than min, using min:1\n"},
      {25, 1, 10, 10,
       "config option:commandExecutionMaxWorkers value:25 is greater than max, using max:10\n"},
      {1, 1, 10, 1, ""},
      {10, 1, 10, 10, ""},
      {7, 1, 10, 7, ""},
      {-3, 1, 10, 1,
       "config option:commandExecutionMaxWorkers value:-3 is less than min, using min:1\n"},
      // min above max: always min
      {5, 8, 2, 8,
       "config option:commandExecutionMaxWorkers value:5 is less than min, using min:8\n"},
      {9, 8, 2, 2,
       "config option:commandExecutionMaxWorkers value:9 is greater than max, using max:2\n"},
  };
  // Each case captures its own output, so a line logged by one case cannot satisfy the next.
  for (const auto& c : cases) {
    int64_t got = 0;
    std::string out = DebugOutput(
        [&] { got = GetIntOrDefault("commandExecutionMaxWorkers", c.value, c.min, c.max); });
    EXPECT_EQ(got, c.want) << c.value;
    if (c.log.empty()) {
      EXPECT_EQ(out, "") << c.value;
    } else {
      // The leading space pins the start of the message right after the log prefix.
      EXPECT_THAT(out, EndsWith(" " + c.log)) << c.value;
    }
  }
}

}  // namespace
}  // namespace tolvex::configutil
