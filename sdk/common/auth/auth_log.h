// Where the instance-principal machinery writes its info and debug lines. The cloud SDK's copy
// writes to the SDK's diagnostic log; the agent's copy writes to the agent's main log.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "sdk/common/sdk_log.h"

namespace tolvex::sdk::auth {

class AuthLog {
 public:
  enum class Level { kInfo, kDebug };
  virtual ~AuthLog() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes one message; a trailing line feed is part of the message.
  virtual void Write(Level level, const char* file, int line, std::string_view message) const = 0;
};

// Lines go to `logger` (null: the process-wide SDK log).
std::shared_ptr<const AuthLog> SdkAuthLog(std::shared_ptr<const SdkLogger> logger = nullptr);

// Keeps nothing (for callers that want no lines).
std::shared_ptr<const AuthLog> DiscardAuthLog();

}  // namespace tolvex::sdk::auth

#define ZAUTH_LOG_AT(log, lvl, ...)                                          \
  do {                                                                       \
    const ::tolvex::sdk::auth::AuthLog& zauth_log_ = (log);                  \
    if (zauth_log_.Enabled(lvl)) {                                           \
      zauth_log_.Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                        \
  } while (false)
#define ZAUTH_INFO(log, ...) \
  ZAUTH_LOG_AT(log, ::tolvex::sdk::auth::AuthLog::Level::kInfo, __VA_ARGS__)
#define ZAUTH_DEBUG(log, ...) \
  ZAUTH_LOG_AT(log, ::tolvex::sdk::auth::AuthLog::Level::kDebug, __VA_ARGS__)
