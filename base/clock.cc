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

TimePoint AddSaturating(TimePoint t, Duration d) {
  const int64_t base = t.time_since_epoch().count();
  int64_t sum;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(sum));
}

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();
  return *clock;
}

TimePoint RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Duration RealClock::Monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool RealClock::WaitUntil(Waker& waker, TimePoint deadline) {
  // Waits on the monotonic clock so that a change of the system time neither cuts a wait
  // short nor stretches it.
  using Steady = std::chrono::steady_clock;
  const Duration remaining = std::max(deadline - Now(), Duration::zero());
  const auto steady_now = Steady::now();
  // A deadline too far away to be written on the steady clock is no deadline.
  auto steady_deadline = Steady::time_point::max();
  if (deadline != TimePoint::max() && remaining < Steady::time_point::max() - steady_now) {
    steady_deadline = steady_now + std::chrono::duration_cast<Steady::duration>(remaining);
  }
  std::unique_lock<std::mutex> lock(waker.mu);
  while (!waker.notified) {
    if (steady_deadline == std::chrono::steady_clock::time_point::max()) {
      waker.cv.wait(lock);
    } else if (waker.cv.wait_until(lock, steady_deadline) == std::cv_status::timeout) {
      if (waker.notified) break;
      return false;
    }
  }
  waker.notified = false;
  return true;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(Waker& waker, TimePoint deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now_ >= deadline) {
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
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->deadline <= now_) {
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

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return waiters_cv_.wait_for(lock, timeout, [&] { return waiting_.size() >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace tolvex::base
