// The cloud SDK's own diagnostic log, separate from the agent's main log.
//
// Levels: 0 none, 1 info, 2 debug, 3 verbose. A message of level n is written when the
// logger's level is at least n. The process-wide logger is set up once, by the process entry
// before any thread starts (InitSdkLog), from ZRI_SDK_DEBUG, ZRI_SDK_LOG_OUTPUT_MODE and
// ZRI_SDK_LOG_FILE; code that wants to observe or silence the log (tests, benchmarks) builds its
// own SdkLogger and passes it in.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tolvex::sdk {

enum class SdkLogLevel : int { kNone = 0, kInfo = 1, kDebug = 2, kVerbose = 3 };

class SdkLogger {
 public:
  // Receives one finished line (prefix, date, time, source location, message) of a level.
  using Sink = std::function<void(SdkLogLevel level, std::string_view line)>;

  SdkLogger(SdkLogLevel level, Sink sink);

  // The level from the value of ZRI_SDK_DEBUG (nullopt when unset).
  static SdkLogLevel ParseLevel(const std::optional<std::string>& value);
  // A logger configured from the environment as the SDK does at process start. `getenv`
  // defaults to the process environment. The log file is opened for appending; one that is
  // missing is created with permission bits 0644 whatever the umask (which is left alone).
  // A file that cannot be opened is an error ("open <path>: <reason>"), also written to
  // standard error through the verbose writer; the caller decides how the process ends.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
  static absl::StatusOr<std::shared_ptr<SdkLogger>> FromEnvironment(
      const EnvLookup& getenv = nullptr);
  // A logger that keeps every line in memory (for tests).
  static std::shared_ptr<SdkLogger> Capturing(SdkLogLevel level);

  SdkLogLevel level() const { return level_; }
  bool Enabled(SdkLogLevel at) const {
    return at != SdkLogLevel::kNone && static_cast<int>(level_) >= static_cast<int>(at);
  }
  bool IfInfo() const { return Enabled(SdkLogLevel::kInfo); }
  bool IfDebug() const { return Enabled(SdkLogLevel::kDebug); }
  bool IfVerbose() const { return Enabled(SdkLogLevel::kVerbose); }

  // Writes `message` at level `at` when enabled. A message is one line; a trailing line feed
  // in it is kept as part of the line, as the SDK's formats ask.
  void Write(SdkLogLevel at, const char* file, int line, std::string_view message) const;

  // Lines kept by a Capturing logger (messages only, without prefix, time and location).
  std::vector<std::string> Captured() const;

 private:
  const SdkLogLevel level_;
  const Sink sink_;
  // Only for Capturing loggers.
  struct Capture {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<Capture> capture_;
};

// Sets up the process-wide SDK logger from the environment (FromEnvironment). Call it once,
// from the process entry before any thread starts: it may create a file. On error nothing is
// set up and the process should end; a second call fails.
absl::Status InitSdkLog(const SdkLogger::EnvLookup& getenv = nullptr);

// The process-wide SDK logger: the one InitSdkLog set up. In a program that never called it
// (tests, tools), a logger at the environment's level that writes to standard error only.
const std::shared_ptr<SdkLogger>& DefaultSdkLogger();

namespace internal {
// The text of ZSDK_DEBUGLN: each operand's default text, blanks between, a final line feed.
template <typename First, typename... Rest>
std::string JoinOperandsLine(const First& first, const Rest&... rest) {
  std::string out = ::fmt::format("{}", first);
  ((out += ' ', out += ::fmt::format("{}", rest)), ...);
  out += '\n';
  return out;
}
}  // namespace internal

}  // namespace tolvex::sdk

// Format and write one message when the logger's level allows it; arguments are not evaluated
// otherwise. `logger` is an SdkLogger reference.
#define ZSDK_LOG_AT(logger, lvl, ...)                                          \
  do {                                                                         \
    const ::tolvex::sdk::SdkLogger& zsdk_logger_ = (logger);                   \
    if (zsdk_logger_.Enabled(lvl)) {                                           \
      zsdk_logger_.Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                          \
  } while (false)
#define ZSDK_INFO(logger, ...) ZSDK_LOG_AT(logger, ::tolvex::sdk::SdkLogLevel::kInfo, __VA_ARGS__)
#define ZSDK_DEBUG(logger, ...) ZSDK_LOG_AT(logger, ::tolvex::sdk::SdkLogLevel::kDebug, __VA_ARGS__)
#define ZSDK_VERBOSE(logger, ...) \
  ZSDK_LOG_AT(logger, ::tolvex::sdk::SdkLogLevel::kVerbose, __VA_ARGS__)
// Debugln: the operands as plain text (no format), separated by blanks, with a line feed.
#define ZSDK_DEBUGLN(logger, ...)                               \
  ZSDK_LOG_AT(logger, ::tolvex::sdk::SdkLogLevel::kDebug, "{}", \
              ::tolvex::sdk::internal::JoinOperandsLine(__VA_ARGS__))
