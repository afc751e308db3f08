#include "agent/common/control/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/common/logger/log.h"

namespace tolvex::control {
namespace {
constexpr int kMaxFrames = 128;
std::string Demangle(const char* symbol);
}  // namespace

// Not in the anonymous namespace: with external linkage the frame has a name, which is how
// it is recognised and left out.
namespace stack_internal {
// The frames of the calling thread, innermost first, without those of this file's helpers
// (and of a sanitizer's interceptor, when there is one).
[[gnu::noinline]] std::vector<std::string> StackFrames() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(symbols != nullptr ? Demangle(symbols.get()[i]) : "?");
  size_t first = 0;
  auto internal = [](const std::string& f) {
    return f.find("stack_internal::StackFrames") != std::string::npos ||
           f.find("CurrentStackTrace(") != std::string::npos ||
           f.find("__interceptor_backtrace") != std::string::npos ||
           f.find("__sanitizer") != std::string::npos;
  };
  // Without symbol names only this function's own frame can be told apart.
  if (!out.empty() && !internal(out[0])) first = 1;
  while (first < out.size() && internal(out[first])) ++first;
  out.erase(out.begin(), out.begin() + static_cast<long>(first));
  return out;
}

}  // namespace stack_internal
using stack_internal::StackFrames;

namespace {

// "module(mangled+0x1a) [0x55d0]" with the mangled name demangled when possible.
std::string Demangle(const char* symbol) {
  std::string line = symbol;
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

std::string JoinFrames(const std::vector<std::string>& frames, size_t first) {
  std::string out;
  for (size_t i = first; i < frames.size(); ++i) {
    out += "#" + std::to_string(i - first) + " " + frames[i] + "\n";
  }
  return out;
}

}  // namespace

FatalError::FatalError(const std::string& message) : std::runtime_error(message) {
  // Start at the function that raised the error, not in the constructors that record it.
  std::vector<std::string> frames = StackFrames();
  size_t first = 0;
  while (first < frames.size() && frames[first].find("FatalError(") != std::string::npos) ++first;
  stack_ = JoinFrames(frames, first);
}

std::string CurrentStackTrace(int skip) {
  std::vector<std::string> frames = StackFrames();
  return JoinFrames(frames, static_cast<size_t>(std::max(skip, 0)));
}

std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fatal error";
  }
}

std::string StackTraceOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    return e.stack();
  } catch (...) {
    return CurrentStackTrace();
  }
}

void LogCurrentError(std::string_view context) {
  std::exception_ptr error = std::current_exception();
  if (error == nullptr) return;
  TLOG("{}, err: {}", context, ErrorText(error));
  TLOG("{}", StackTraceOf(error));
}

void PrintPanic(std::string_view context) {
  std::exception_ptr error = std::current_exception();
  if (error == nullptr) throw FatalError("PrintPanic called without an error being handled");
  LogCurrentError(context);
  std::rethrow_exception(error);
}

void LogPanic() { PrintPanic("error in starting agent"); }

}  // namespace tolvex::control
