// Time, waiting and sleeping behind small interfaces, so that every period, time-out,
// back-off and jitter can be driven by hand in tests. Two kinds of time: wall time (TimePoint)
// for what is shown or sent, and monotonic time (MonoTime) for every wait and every elapsed
// time, so that a step of the system clock neither stretches nor cuts short a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvex::base {

using Duration = std::chrono::nanoseconds;
// Wall-clock time: log lines, timestamps, Date headers, token and certificate validity.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
// Monotonic time: deadlines and elapsed times. Only differences between readings mean anything.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// t + d, held at the limits of the time point instead of overflowing (a wait "for ever" is
// often written as a very long duration).
TimePoint AddSaturating(TimePoint t, Duration d);
MonoTime AddSaturating(MonoTime t, Duration d);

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

// Wall-clock and monotonic time plus the ability to block until a deadline or a notification.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time: only for what is shown or sent, never for a wait.
  virtual TimePoint Now() const = 0;
  // The monotonic time, which a change of the system time does not move.
  virtual MonoTime MonoNow() const = 0;
  // Blocks until `waker` is notified or the monotonic time reaches `deadline`, whichever is
  // first. Returns true when notified (the mark is consumed), false when the deadline passed.
  virtual bool WaitUntil(Waker& waker, MonoTime deadline) = 0;

  // The monotonic deadline `d` from now (saturating).
  MonoTime DeadlineIn(Duration d) const { return AddSaturating(MonoNow(), d); }

  // The process-wide real clock (immutable).
  static Clock& Real();
};

// The real clock: the system clock for wall time, the steady clock for monotonic time.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  MonoTime MonoNow() const override;
  bool WaitUntil(Waker& waker, MonoTime deadline) override;
};

// A clock that only moves when a test moves it. Waiters registered through WaitUntil are woken
// when the monotonic time passes their deadline; a jump of the wall time wakes nobody.
// Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  MonoTime MonoNow() const override;
  bool WaitUntil(Waker& waker, MonoTime deadline) override;

  // Moves wall and monotonic time forward by `d` and wakes every waiter whose deadline has
  // been reached.
  void Advance(Duration d);
  // Moves the wall time alone by `d` (either way), as a correction of the system time does.
  void JumpWall(Duration d);
  // Blocks (in real time, up to `timeout`) until at least `n` threads wait in WaitUntil.
  // Returns false on time-out. Lets a test advance only once the code under test sleeps.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Number of threads now blocked in WaitUntil.
  size_t Waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable waiters_cv_;  // notified when the set of waiters changes
  TimePoint now_;                       // guarded by mu_
  MonoTime mono_;                       // guarded by mu_
  struct Entry {
    Waker* waker;
    MonoTime deadline;
  };
  std::vector<Entry> waiting_;  // guarded by mu_
};

}  // namespace tolvex::base
