#include "sdk/common/auth/auth_log.h"

namespace tolvex::sdk::auth {
namespace {

class SdkLoggerAuthLog final : public AuthLog {
 public:
  explicit SdkLoggerAuthLog(std::shared_ptr<const SdkLogger> logger) : logger_(std::move(logger)) {}

  bool Enabled(Level level) const override { return logger().Enabled(ToSdk(level)); }
  void Write(Level level, const char* file, int line, std::string_view message) const override {
    logger().Write(ToSdk(level), file, line, message);
  }

 private:
  static SdkLogLevel ToSdk(Level level) {
    return level == Level::kInfo ? SdkLogLevel::kInfo : SdkLogLevel::kDebug;
  }
  const SdkLogger& logger() const { return logger_ ? *logger_ : *DefaultSdkLogger(); }

  const std::shared_ptr<const SdkLogger> logger_;  // null: the process-wide SDK log
};

class Discard final : public AuthLog {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, const char*, int, std::string_view) const override {}
};

}  // namespace

std::shared_ptr<const AuthLog> SdkAuthLog(std::shared_ptr<const SdkLogger> logger) {
  return std::make_shared<SdkLoggerAuthLog>(std::move(logger));
}

std::shared_ptr<const AuthLog> DiscardAuthLog() {
  static const std::shared_ptr<const AuthLog> discard = std::make_shared<Discard>();
  return discard;
}

}  // namespace tolvex::sdk::auth
