// The logger of the plugin-serving framework: the plugin's structured logger when the process
// has a log file, otherwise JSON lines at trace level on the standard error that the process
// was started with (the host reads those as log entries).
#pragma once

#include <memory>
#include <string_view>

#include "agent/common/logger/plugin_logger.h"
#include "base/source_location.h"

namespace tolvex::shared {

class FrameworkLogger {
 public:
  using Level = logger::PluginLogger::Level;
  using KeyValues = logger::PluginLogger::KeyValues;

  virtual ~FrameworkLogger() = default;
  // Thread-safe; a line that cannot be written is lost.
  virtual void Log(Level level, std::string_view msg, const KeyValues& kv,
                   base::SourceLocation loc) = 0;

  void Trace(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kTrace, msg, kv, loc);
  }
  void Debug(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kDebug, msg, kv, loc);
  }
  void Info(std::string_view msg, const KeyValues& kv = {},
            base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kInfo, msg, kv, loc);
  }
  void Warn(std::string_view msg, const KeyValues& kv = {},
            base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kWarn, msg, kv, loc);
  }
  void Error(std::string_view msg, const KeyValues& kv = {},
             base::SourceLocation loc = base::SourceLocation::current()) {
    Log(Level::kError, msg, kv, loc);
  }
};

// Writes through `logger` (its own level applies). `logger` must not be null.
std::shared_ptr<FrameworkLogger> WrapPluginLogger(std::shared_ptr<logger::PluginLogger> logger);

// One JSON object per line on a copy of `fd` taken now (so that a later replacement of the
// descriptor does not redirect it), every level from trace up:
//   {"@level":"trace","@message":"...","@module":"tolvex","@timestamp":"...",key:value...}
std::shared_ptr<FrameworkLogger> NewJsonLogger(std::string name, int fd);

// The framework logger for `given` (null when the process has no log file).
std::shared_ptr<FrameworkLogger> ChooseFrameworkLogger(std::shared_ptr<logger::PluginLogger> given,
                                                       std::string name, int stderrFd);

}  // namespace tolvex::shared
