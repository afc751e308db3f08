/*
 * Gives the plugin framework one logging interface with two implementations: one forwards each
 * call to the plugin's structured logger and drops its status, and the other writes JSON lines to
 * its own duplicate of a descriptor. ChooseFrameworkLogger picks the forwarding logger when a
 * plugin logger is given, and the JSON writer otherwise.
 */
#include "agent/shared/plugin/framework_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "absl/time/time.h"

namespace tolvex::shared {
namespace {

class PluginLoggerAdapter final : public FrameworkLogger {
 public:
  explicit PluginLoggerAdapter(std::shared_ptr<logger::PluginLogger> logger)
      : logger_(std::move(logger)) {}
  void Log(Level level, std::string_view msg, const KeyValues& kv,
           base::SourceLocation loc) override {
    logger_->Log(level, msg, kv, loc).IgnoreError();
  }

 private:
  const std::shared_ptr<logger::PluginLogger> logger_;
};

const char* LevelName(FrameworkLogger::Level level) {
  switch (level) {
    case FrameworkLogger::Level::kTrace:
      return "trace";
    case FrameworkLogger::Level::kDebug:
      return "debug";
    case FrameworkLogger::Level::kInfo:
      return "info";
    case FrameworkLogger::Level::kWarn:
      return "warn";
    case FrameworkLogger::Level::kError:
      return "error";
  }
  // Reached only for a value outside the named levels, which is then logged as info.
  return "info";
}

class JsonLogger final : public FrameworkLogger {
 public:
  JsonLogger(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~JsonLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Log(Level level, std::string_view msg, const KeyValues& kv,
           base::SourceLocation /*loc*/) override {
    // A negative descriptor means the duplicate in NewJsonLogger failed, so every line is dropped.
    if (fd_ < 0) return;
    nlohmann::json line = nlohmann::json::object();
    // Key-values are set first, so a key such as "@level" is overwritten by the fixed fields
    // below.
    for (const auto& [k, v] : kv) line[k] = v;
    line["@level"] = LevelName(level);
    line["@message"] = std::string(msg);
    line["@module"] = name_;
    line["@timestamp"] =
        absl::FormatTime("%Y-%m-%dT%H:%M:%E6S%Ez", absl::Now(), absl::LocalTimeZone());
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    size_t off = 0;
    // The whole line is built before the lock is taken, so only the writes are serialized; partial
    // writes resume at off.
    while (off < text.size()) {
      ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // An error other than EINTR, or a zero-byte write, abandons the rest of the line.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  const std::string name_;
  const int fd_;   // owned; constant
  std::mutex mu_;  // keeps lines whole
};

}  // namespace

std::shared_ptr<FrameworkLogger> WrapPluginLogger(std::shared_ptr<logger::PluginLogger> logger) {
  return std::make_shared<PluginLoggerAdapter>(std::move(logger));
}

std::shared_ptr<FrameworkLogger> NewJsonLogger(std::string name, int fd) {
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at 3 or above, closed on exec, so the copy
  // never takes descriptors 0 to 2.
  return std::make_shared<JsonLogger>(std::move(name), ::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

std::shared_ptr<FrameworkLogger> ChooseFrameworkLogger(std::shared_ptr<logger::PluginLogger> given,
                                                       std::string name, int stderrFd) {
  if (given != nullptr) return WrapPluginLogger(std::move(given));
  return NewJsonLogger(std::move(name), stderrFd);
}

}  // namespace tolvex::shared
