// The structured logger handed to the plugin-serving framework: plain text lines in the
// rotating log file, with the main log's time layout and the caller's source location.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/logger/rotating_file.h"
#include "base/source_location.h"

namespace tolvex::logger {

class PluginLogger {
 public:
  enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };
  using KeyValues = std::vector<std::pair<std::string, std::string>>;

  // Writes to `file` (shared with the main log); messages below `min_level` are dropped.
  PluginLogger(std::string name, std::shared_ptr<RotatingFile> file, Level min_level);

  const std::string& name() const { return name_; }
  bool Enabled(Level level) const { return level >= min_level_; }

  // Writes one line:
  //   2024/01/02 03:04:05.123456 [INFO]  file.cc:12: tolvex: message: key=value key2="a b"
  // Values holding blanks, quotes, '=' or control characters are quoted. A failed write is
  // returned and the line is lost.
  absl::Status Log(Level level, std::string_view msg, const KeyValues& kv = {},
                   base::SourceLocation loc = base::SourceLocation::current());

  void Trace(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kTrace, msg, kv, loc).IgnoreError();
  }
  void Debug(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kDebug, msg, kv, loc).IgnoreError();
  }
  void Info(std::string_view msg, const KeyValues& kv = {},
            base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kInfo, msg, kv, loc).IgnoreError();
  }
  void Warn(std::string_view msg, const KeyValues& kv = {},
            base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kWarn, msg, kv, loc).IgnoreError();
  }
  void Error(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kError, msg, kv, loc).IgnoreError();
  }

  // The line that Log writes for a call at `now` (shown in local time).
  static std::string FormatLine(std::string_view name, Level level, std::string_view msg,
                                const KeyValues& kv, std::string_view file, int line,
                                std::chrono::system_clock::time_point now);

 private:
  const std::string name_;
  const std::shared_ptr<RotatingFile> file_;
  const Level min_level_;
};

}  // namespace tolvex::logger
