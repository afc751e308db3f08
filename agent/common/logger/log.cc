#include "agent/common/logger/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "agent/common/logger/expand_env.h"
#include "agent/common/logger/rotating_file.h"

namespace tolvex::logger {
namespace {

std::atomic<bool> g_debug{false};

// The message followed by a newline unless it already ends with one.
class MessageLineFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto& p = msg.payload;
    dest.append(p.data(), p.data() + p.size());
    if (p.size() == 0 || p.data()[p.size() - 1] != '\n') dest.push_back('\n');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<MessageLineFlag>();
  }
};

// "file.cc:42: " from the logging call's location.
class LocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view file = "???";
    int line = 0;
    if (!msg.source.empty()) {
      file = msg.source.filename;
      auto slash = file.find_last_of('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
      line = msg.source.line;
    }
    fmt::format_to(std::back_inserter(dest), "{}:{}: ", file, line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LocationFlag>();
  }
};

std::unique_ptr<spdlog::formatter> MakeFormatter(bool full) {
  // The end of line comes from the message flag, so the formatter adds none.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "");
  f->add_flag<MessageLineFlag>('*');
  f->add_flag<LocationFlag>('L');
  f->set_pattern(full ? "%Y/%m/%d %H:%M:%S.%f %L%*" : "%Y/%m/%d %H:%M:%S %*");
  return f;
}

// Standard error, or the rotating file once one is set. Writes are serialised by the sink's
// mutex; the file serialises again for the plugin logger that shares it.
class MainSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetFile(std::shared_ptr<RotatingFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (file_ != nullptr) {
      absl::Status s = file_->Write(line);
      // The logger turns this into a report on standard error; the message is lost.
      if (!s.ok()) throw spdlog::spdlog_ex(std::string(s.message()));
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFile> file_;  // guarded by mutex_
};

struct State {
  std::shared_ptr<MainSink> sink = std::make_shared<MainSink>();
  std::shared_ptr<spdlog::logger> logger;
  std::mutex mu;
  std::shared_ptr<RotatingFile> file;  // guarded by mu
  std::function<void()> crypto_check;  // guarded by mu
};

State& GetState() {
  static State* state = [] {
    auto* s = new State();
    s->logger = std::make_shared<spdlog::logger>("tolvex", s->sink);
    s->logger->set_formatter(MakeFormatter(false));
    s->logger->set_level(spdlog::level::info);
    return s;
  }();
  return *state;
}

}  // namespace

std::shared_ptr<spdlog::logger> Main() { return GetState().logger; }

void SetDebug(bool on) {
  g_debug = on;
  Main()->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

bool DebugEnabled() { return g_debug; }

void SetupLogger(const std::string& path) {
  State& st = GetState();
  st.logger->set_formatter(MakeFormatter(true));
  std::string expanded = ExpandEnv(path);
  TLOG("logFilepath: {}, expanded: {}", path, expanded);

  auto file = std::make_shared<RotatingFile>(RotatingFileOptions{.path = expanded});
  std::shared_ptr<RotatingFile> old;
  std::function<void()> check;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    old = std::exchange(st.file, file);
    check = st.crypto_check;
  }
  st.sink->SetFile(file);
  old.reset();  // a replaced file closes once no plugin logger holds it

  TLOG("logFilepath: {}, expanded: {}", path, expanded);
  if (check) check();
}

void CloseLogger() {
  std::shared_ptr<RotatingFile> file;
  {
    State& st = GetState();
    std::lock_guard<std::mutex> lock(st.mu);
    file = st.file;
  }
  if (file != nullptr) file->Close().IgnoreError();
}

bool FileOpened() {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.file != nullptr;
}

void SetCryptoSelfCheck(std::function<void()> check) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  st.crypto_check = std::move(check);
}

std::shared_ptr<PluginLogger> GetPluginLogger(std::string_view name) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.file == nullptr) return nullptr;
  return std::make_shared<PluginLogger>(std::string(name), st.file, PluginLogger::Level::kInfo);
}

}  // namespace tolvex::logger
