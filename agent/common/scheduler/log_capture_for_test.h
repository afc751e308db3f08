// For tests: collects the messages written to the main log while an instance lives.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/logger/log.h"

namespace tolvex::testing {

class LogCapture {
 public:
  // Attach before the code under test starts threads that log, and destroy after they ended:
  // spdlog's sink list is not safe to change while others log.
  LogCapture() : sink_(std::make_shared<Sink>()) { logger::Main()->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = logger::Main()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const { return sink_->Messages(); }
  // Messages that contain `part`.
  std::vector<std::string> Containing(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }
  // Waits (bounded, a guard against hangs) until `n` messages contain `part`.
  bool Await(const std::string& part, size_t n = 1) const { return sink_->Await(part, n); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Messages() {
      std::lock_guard<std::mutex> lock(mu_);
      return messages_;
    }
    bool Await(const std::string& part, size_t n) {
      std::unique_lock<std::mutex> lock(mu_);
      return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        return static_cast<size_t>(std::count_if(
                   messages_.begin(), messages_.end(),
                   [&](const std::string& m) { return m.find(part) != std::string::npos; })) >= n;
      });
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.emplace_back(msg.payload.data(), msg.payload.size());
      cv_.notify_all();
    }
    void flush_() override {}

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace tolvex::testing
