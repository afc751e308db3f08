/*
 * Tests the last-chance handlers end to end through captured standard error. It checks that the
 * raised error is rethrown, that a FatalError's recorded stack starts at the raising function, how
 * non-standard exceptions are described, and what happens when no exception is being handled.
 */
#include "agent/common/control/panic.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Outside any anonymous namespace so that the frame has a name in the dynamic symbol table.
namespace tolvex::control::panic_test {
// noinline keeps this frame on the stack, so its name can be found in the recorded trace.
[[gnu::noinline]] void RaiseDeepInside() { throw FatalError("failed to read config"); }
}  // namespace tolvex::control::panic_test

namespace tolvex::control {
namespace {

using ::testing::HasSubstr;

// Splits on newlines. A trailing newline yields no empty last element, and "a\n\nb" gives "a", "",
// "b".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(PrintPanicTest, LogsTheErrorThenTheStackOfTheRaiseAndRethrowsTheSameError) {
  const FatalError* seen = nullptr;
  ::testing::internal::CaptureStderr();
  try {
    try {
      panic_test::RaiseDeepInside();
    } catch (...) {
      // PrintPanic logs and rethrows from inside this handler, so the outer catch receives the
      // FatalError with the stack it recorded at the throw.
      PrintPanic("error in starting agent");
    }
  } catch (const FatalError& e) {
    seen = &e;
    EXPECT_STREQ(e.what(), "failed to read config");
    EXPECT_THAT(e.stack(), HasSubstr("tolvex::control::panic_test::RaiseDeepInside()"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(seen, nullptr);
  // Before the log file is set up a line is "date time message".
  auto lines = Lines(err);
  // The first line is the error message. The second is the first frame of the trace, which is
  // logged as a separate message.
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_THAT(lines[0], HasSubstr(" error in starting agent, err: failed to read config"));
  // The second message is the stack trace of the raise, starting at the raising function.
  EXPECT_THAT(lines[1], HasSubstr(" #0 "));
  EXPECT_THAT(lines[1], HasSubstr("RaiseDeepInside"));
}

TEST(PrintPanicTest, NonStandardExceptionsAreRethrownUnchanged) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          // An int reaches the catch-all branches. Its text becomes "unknown fatal error", and
          // with no recorded stack the handler's own stack is logged.
          throw 42;
        } catch (...) {
          PrintPanic("worker");
        }
      },
      int);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("worker, err: unknown fatal error\n"));
  EXPECT_THAT(err, HasSubstr("#0 "));
}

TEST(PrintPanicTest, LogPanicUsesTheStartingAgentContext) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          LogPanic();
        }
      },
      std::runtime_error);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("error in starting agent, err: boom\n"));
}

TEST(PrintPanicTest, WithPrintPanicPassesResultsThroughAndLogsFailures) {
  EXPECT_EQ(WithPrintPanic("ctx", [] { return 7; }), 7);
  ::testing::internal::CaptureStderr();
  // A thrown FatalError is logged with the context and rethrown, so EXPECT_THROW still sees it.
  EXPECT_THROW(WithPrintPanic("ctx", []() -> int { throw FatalError("nope"); }), FatalError);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ctx, err: nope\n"));
}

TEST(PrintPanicTest, LogCurrentErrorDoesNotRethrow) {
  ::testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("upload failed");
  } catch (...) {
    LogCurrentError("error in starting agent");
  }
  // No exception is being handled here, so LogCurrentError returns before logging.
  LogCurrentError("outside a handler: nothing");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("error in starting agent, err: upload failed\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("outside a handler")));
}

TEST(PrintPanicTest, OutsideAHandlerItRaisesAFatalErrorSayingSo) {
  // Outside a catch block there is nothing to rethrow, so PrintPanic throws a FatalError of its
  // own.
  EXPECT_THROW(PrintPanic("no error"), FatalError);
}

}  // namespace
}  // namespace tolvex::control
