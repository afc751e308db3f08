/*
 * Fans every main-log message out to the LogCapture objects alive at that moment. One LogFanout
 * sink is added to the main logger on first use and never removed. Each capture registers itself
 * in its constructor and unregisters in its destructor, and the sink copies each message's payload
 * text into every registered capture. Captures keep their messages under their own mutex and wake
 * Await on each append, and the query methods work on a copy taken by Messages().
 */
#include "testing_util/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/common/logger/log.h"

namespace tolvex::testing_util {

// The main logger's sink list is not safe to change while others log, so one sink is added the
// first time a capture is made and stays; it hands every message to the captures alive then.
class LogFanout final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static LogFanout& Shared() {
    // A function-local static runs this setup once, even when several threads make their first
    // capture at the same time.
    static LogFanout* const fanout = [] {
      auto sink = std::make_shared<LogFanout>();
      logger::Main()->sinks().push_back(sink);
      return sink.get();  // the logger keeps it alive for the rest of the process
    }();
    return *fanout;
  }

  void Attach(LogCapture* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    captures_.push_back(capture);
  }
  void Detach(LogCapture* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // base_sink holds mutex_ around sink_it_, so captures_ cannot change during this loop, and a
    // capture being destroyed waits in Detach until the message has been handed over.
    for (LogCapture* capture : captures_) {
      capture->Append(std::string(msg.payload.data(), msg.payload.size()));
    }
  }
  void flush_() override {}

 private:
  std::vector<LogCapture*> captures_;  // guarded by mutex_
};

LogCapture::LogCapture() { LogFanout::Shared().Attach(this); }

LogCapture::~LogCapture() { LogFanout::Shared().Detach(this); }

void LogCapture::Append(std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(std::move(message));
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<std::string> LogCapture::Containing(const std::string& part) const {
  std::vector<std::string> out;
  // This works on a copy, so messages logged meanwhile are not seen, and the matches can be moved
  // out of it.
  for (std::string& m : Messages()) {
    if (m.find(part) != std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

bool LogCapture::Has(const std::string& part) const { return IndexOf(part) >= 0; }

int LogCapture::IndexOf(const std::string& part) const {
  std::vector<std::string> all = Messages();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

std::string LogCapture::Text() const {
  std::string text;
  for (const std::string& m : Messages()) {
    text += m;
    text += '\n';
  }
  return text;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

bool LogCapture::Await(const std::string& part, size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The matches are counted again on each wake-up. The result is false if fewer than n match after
  // 20 s, and true at once when n is 0.
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    return static_cast<size_t>(std::count_if(
               messages_.begin(), messages_.end(),
               [&](const std::string& m) { return m.find(part) != std::string::npos; })) >= n;
  });
}

}  // namespace tolvex::testing_util
