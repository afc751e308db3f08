// Time, waiting and sleeping behind small interfaces, so that every period, time-out,
// back-off and jitter can be driven by hand in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvex::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

// t + d, held at the limits of TimePoint instead of overflowing (a wait "for ever" is often
// written as a very long duration).
TimePoint AddSaturating(TimePoint t, Duration d);

// A Waker is what a waiting thread blocks on. Signals, channels and contexts notify the
// wakers registered with them; a clock wakes it when its deadline passes.
class Waker {
 public:
  // Marks the waker as notified and wakes its waiter.
  void Notify();
  // Clears the notified mark; returns whether it was set.
  bool Consume();

  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;  // guarded by mu
};

// Wall-clock time plus the ability to block until a deadline or a notification.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time.
  virtual TimePoint Now() const = 0;
  // A reading for measuring elapsed time; only differences between readings mean anything.
  // The real clock reads the monotonic clock, so a change of the system time does not
  // distort them; other clocks read Now().
  virtual Duration Monotonic() const { return Now().time_since_epoch(); }
  // Blocks until `waker` is notified or this clock reaches `deadline`, whichever is first.
  // Returns true when notified (the mark is consumed), false when the deadline passed.
  virtual bool WaitUntil(Waker& waker, TimePoint deadline) = 0;

  // The process-wide real clock.
  static Clock& Real();
};

// The real clock: system time; waits measured on the monotonic clock.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  Duration Monotonic() const override;
  bool WaitUntil(Waker& waker, TimePoint deadline) override;
};

// A clock that only moves when a test advances it. Waiters registered through WaitUntil are
// woken when Advance passes their deadline. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool WaitUntil(Waker& waker, TimePoint deadline) override;

  // Moves time forward by `d` and wakes every waiter whose deadline has been reached.
  void Advance(Duration d);
  // Blocks (in real time, up to `timeout`) until at least `n` threads wait in WaitUntil.
  // Returns false on time-out. Lets a test advance only once the code under test sleeps.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Number of threads now blocked in WaitUntil.
  size_t Waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable waiters_cv_;  // notified when the set of waiters changes
  TimePoint now_;                       // guarded by mu_
  struct Entry {
    Waker* waker;
    TimePoint deadline;
  };
  std::vector<Entry> waiting_;  // guarded by mu_
};

}  // namespace tolvex::base
