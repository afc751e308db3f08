// Fatal errors and the last-chance handlers that log them with a stack trace.
//
// A fatal error is a C++ exception that no caller is expected to handle. A thread of work
// installs a last-chance handler at its top:
//
//   try {
//     RunEverything();
//   } catch (...) {
//     control::PrintPanic("error in starting agent");  // logs, then rethrows
//   }
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvex::control {

// A fatal error. It records the stack of the thread that creates it, so the handler can show
// where it was raised rather than where it was caught.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message);
  // The stack trace at construction, one frame per line.
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The stack trace of the calling thread, one frame per line, innermost first. `skip` drops
// that many frames from the top (besides this function's own).
std::string CurrentStackTrace(int skip = 0);

// The text of a caught fatal error: what() for standard exceptions, "unknown fatal error"
// otherwise.
std::string ErrorText(const std::exception_ptr& error);

// The stack trace to show for `error`: the recorded one for a FatalError, else the stack of
// the calling thread (the handler's, the best there is for other exceptions).
std::string StackTraceOf(const std::exception_ptr& error);

// Logs the exception being handled: "<context>, err: <error>", then its stack trace as a
// second message. Must be called from inside a catch block; outside one it logs nothing.
void LogCurrentError(std::string_view context);

// The last-chance handler: LogCurrentError(context), then rethrows the same exception. Must
// be called from inside a catch block; outside one it throws a FatalError saying so.
[[noreturn]] void PrintPanic(std::string_view context);

// PrintPanic with the context "error in starting agent".
[[noreturn]] void LogPanic();

// Runs `fn` with PrintPanic(context) as its last-chance handler.
template <typename F>
decltype(auto) WithPrintPanic(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    PrintPanic(context);
  }
}

}  // namespace tolvex::control
