// The main log. Every message goes through these macros so that each line carries the
// source file's base name and line (the main log line format), and Debugf-style messages are
// written only when the debug option is set.
//
// Until SetupLogger runs, lines go to standard error as "2024/01/02 03:04:05 message". After
// it, they go to the rotating log file as
//   2024/01/02 03:04:05.123456 file.cc:42: message
// and every message ends with exactly one added newline when it lacks one, so a format that
// ends in "\n" does not produce an empty line.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/logger/plugin_logger.h"

namespace tolvex::logger {

// The main logger: standard error until SetupLogger directs it to the rotating file.
std::shared_ptr<spdlog::logger> Main();

// Turns the debug-only messages on or off (the `debug` option).
void SetDebug(bool on);
bool DebugEnabled();

// Sets the full line format, expands $NAME/${NAME} in `path`, logs
// "logFilepath: <path>, expanded: <expanded>", directs all further main-log output to a
// rotating file at the expanded path (5 MiB per file, 3 gzip-compressed backups, backups
// older than 31 days removed; the file is opened on the first write), logs the same line
// again (now into the file) and finally runs the crypto self-check (SetCryptoSelfCheck).
// Calling it again replaces the file. A file that cannot be written does not stop the
// process: each failed write is reported on standard error and its message is lost.
void SetupLogger(const std::string& path);

// Closes the log file if one was opened; later messages open it again.
void CloseLogger();

// Whether SetupLogger has directed the log to a file.
bool FileOpened();

// The check run as the last step of SetupLogger (the crypto self-check). By default nothing.
// Set it before SetupLogger; it may end the process.
void SetCryptoSelfCheck(std::function<void()> check);

// A structured logger `name` at informational level writing into the log file, or null when
// SetupLogger has not opened one.
std::shared_ptr<PluginLogger> GetPluginLogger(std::string_view name);

}  // namespace tolvex::logger

// Logs one formatted message ({}-style placeholders).
#define TLOG(...) SPDLOG_LOGGER_INFO(::tolvex::logger::Main(), __VA_ARGS__)
// Logs one message only when the debug option is set (Debugf).
#define TDEBUG(...) SPDLOG_LOGGER_DEBUG(::tolvex::logger::Main(), __VA_ARGS__)
