#include "base/clock.h"

#include <algorithm>

namespace tolvex::base {

void Waker::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu);
    notified = true;
  }
  cv.notify_all();
}

bool Waker::Consume() {
  std::lock_guard<std::mutex> lock(mu);
  bool was = notified;
  notified = false;
  return was;
}

namespace {

template <typename T>
T AddSaturatingTo(T t, Duration d) {
  const int64_t base = t.time_since_epoch().count();
  int64_t sum;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? T::max() : T::min();
  }
  return T(Duration(sum));
}

}  // namespace

TimePoint AddSaturating(TimePoint t, Duration d) { return AddSaturatingTo(t, d); }
MonoTime AddSaturating(MonoTime t, Duration d) { return AddSaturatingTo(t, d); }

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();
  return *clock;
}

TimePoint RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

MonoTime RealClock::MonoNow() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool RealClock::WaitUntil(Waker& waker, MonoTime deadline) {
  using Steady = std::chrono::steady_clock;
  // MonoTime::max() is no deadline; it is also beyond what the condition variable can wait for.
  const bool bounded = deadline != MonoTime::max();
  const auto steady_deadline = std::chrono::time_point_cast<Steady::duration>(deadline);
  std::unique_lock<std::mutex> lock(waker.mu);
  while (!waker.notified) {
    if (!bounded) {
      waker.cv.wait(lock);
    } else if (Steady::now() >= steady_deadline ||
               waker.cv.wait_until(lock, steady_deadline) == std::cv_status::timeout) {
      if (waker.notified) break;
      return false;
    }
  }
  waker.notified = false;
  return true;
}

// The monotonic time starts far from zero and from the wall time, so that a test that mixes
// the two readings up sees wrong values.
FakeClock::FakeClock(TimePoint start) : now_(start), mono_(std::chrono::hours(1000)) {}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

MonoTime FakeClock::MonoNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool FakeClock::WaitUntil(Waker& waker, MonoTime deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mono_ >= deadline) {
      return waker.Consume();
    }
    waiting_.push_back({&waker, deadline});
  }
  waiters_cv_.notify_all();
  bool notified;
  {
    std::unique_lock<std::mutex> wl(waker.mu);
    waker.cv.wait(wl, [&] { return waker.notified; });
    waker.notified = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Entry& e) { return e.waker == &waker; });
    // Advance removes the entries it times out; an entry still here was woken by a notify.
    notified = it != waiting_.end();
    if (notified) waiting_.erase(it);
  }
  waiters_cv_.notify_all();
  return notified;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = AddSaturating(now_, d);
  mono_ = AddSaturating(mono_, d);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->deadline <= mono_) {
      // Notified while mu_ is held: a waiter woken by something else cannot see its entry
      // gone, return and free its waker before this call is done with it. (Lock order
      // mu_ -> waker.mu, as in WaitUntil.)
      it->waker->Notify();
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeClock::JumpWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = AddSaturating(now_, d);
}

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return waiters_cv_.wait_for(lock, timeout, [&] { return waiting_.size() >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace tolvex::base
