#include "agent/common/control/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "agent/common/logger/log.h"

namespace tolvex::control {
namespace {

constexpr int kMaxFrames = 128;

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

}  // namespace

FatalError::FatalError(const std::string& message)
    : std::runtime_error(message), stack_(CurrentStackTrace(1)) {}

std::string CurrentStackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  int first = 1 + (skip > 0 ? skip : 0);  // this function's own frame is not shown
  for (int i = first; i < n; ++i) {
    out += "#" + std::to_string(i - first) + " ";
    out += symbols != nullptr ? Demangle(symbols.get()[i]) : "?";
    out += "\n";
  }
  return out;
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
    return CurrentStackTrace(1);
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
