// For tests: counts calls in flight at once. The first calls wait (at most 10 s, a guard
// against hangs) until `target` are in flight together, so that a test sees the code under test
// reach its limit of parallel work instead of passing because the calls happened to be short.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvex::testing_util {

class InFlight {
 public:
  explicit InFlight(int target) : target_(target) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++now_;
    ++entered_;
    peak_ = std::max(peak_, now_);
    if (now_ >= target_) reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; });
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --now_;
  }
  // The most calls in flight at once so far.
  int peak() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  // Calls entered so far.
  int entered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  // Calls in flight now.
  int now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

 private:
  const int target_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;           // guarded by mu_
  int peak_ = 0;          // guarded by mu_
  int entered_ = 0;       // guarded by mu_
  bool reached_ = false;  // guarded by mu_
};

}  // namespace tolvex::testing_util
