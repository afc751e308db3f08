// The main log. Every message goes through these macros so that each line carries the
// source file's base name and line (the main log line format), and Debugf-style messages are
// written only when the debug option is set.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace tolvex::logger {

// The main logger: standard error until SetupLogger directs it to the rotating file.
std::shared_ptr<spdlog::logger> Main();

// Turns the debug-only messages on or off (the `debug` option).
void SetDebug(bool on);
bool DebugEnabled();

}  // namespace tolvex::logger

// Logs one formatted message ({}-style placeholders).
#define TLOG(...) SPDLOG_LOGGER_INFO(::tolvex::logger::Main(), __VA_ARGS__)
// Logs one message only when the debug option is set (Debugf).
#define TDEBUG(...) SPDLOG_LOGGER_DEBUG(::tolvex::logger::Main(), __VA_ARGS__)
