#include "agent/common/logger/log.h"

#include <atomic>

#include <spdlog/sinks/stdout_sinks.h>

namespace tolvex::logger {
namespace {

std::atomic<bool> g_debug{false};

std::shared_ptr<spdlog::logger> MakeDefault() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("tolvex", sink);
  // Before the log file is set up, lines carry only the date and the time to the second.
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> Main() {
  static std::shared_ptr<spdlog::logger> logger = MakeDefault();
  return logger;
}

void SetDebug(bool on) {
  g_debug = on;
  Main()->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

bool DebugEnabled() { return g_debug; }

}  // namespace tolvex::logger
