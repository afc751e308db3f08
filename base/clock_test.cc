/*
 * Tests saturating time addition, the FakeClock's separate wall and monotonic times and its waiter
 * bookkeeping, and the RealClock's waits at and beyond its limits. Tests that block a thread in
 * WaitUntil first call AwaitWaiters, so Advance or Notify acts only on a registered waiter. This
 * makes the wake-up path under test the one that is taken, rather than the early return for a
 * deadline already passed.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvex::base {
namespace {

using std::chrono::seconds;

TEST(AddSaturatingTest, HoldsAtTheLimits) {
  const MonoTime m(seconds(5));
  // Within range the result is plain addition: 5 s + 5 s = 10 s.
  EXPECT_EQ(AddSaturating(m, seconds(5)), MonoTime(seconds(10)));
  EXPECT_EQ(AddSaturating(m, Duration::max()), MonoTime::max());
  // Starting one nanosecond below zero, adding the minimum duration overflows downward and is held
  // at MonoTime::min().
  EXPECT_EQ(AddSaturating(MonoTime(Duration(-1)), Duration::min()), MonoTime::min());
  const TimePoint t(seconds(1700000000));
  EXPECT_EQ(AddSaturating(t, seconds(5)), t + seconds(5));
  EXPECT_EQ(AddSaturating(t, seconds(-5)), t - seconds(5));
  EXPECT_EQ(AddSaturating(t, Duration::max()), TimePoint::max());
  // At the maximum, any positive step stays at the maximum.
  EXPECT_EQ(AddSaturating(TimePoint::max(), seconds(1)), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint(Duration(-1)), Duration::min()), TimePoint::min());
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock(TimePoint(seconds(100)));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(100)));
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(105)));
}

TEST(FakeClockTest, AdvanceMovesBothTimesAndJumpWallOnlyTheWallTime) {
  FakeClock clock(TimePoint(seconds(100)));
  const MonoTime mono = clock.MonoNow();
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(105)));
  EXPECT_EQ(clock.MonoNow(), mono + seconds(5));
  // JumpWall moves only Now: after -1 h and then +2 h the wall time is 1 h past 105 s, while
  // MonoNow keeps its reading from after Advance.
  clock.JumpWall(-std::chrono::hours(1));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(105)) - std::chrono::hours(1));
  EXPECT_EQ(clock.MonoNow(), mono + seconds(5));
  clock.JumpWall(std::chrono::hours(2));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(105)) + std::chrono::hours(1));
  EXPECT_EQ(clock.MonoNow(), mono + seconds(5));
}

// Deadlines are monotonic: a jump of the wall time, either way, neither wakes a waiter nor
// keeps it waiting past its deadline.
TEST(FakeClockTest, WallJumpsNeitherWakeNorDelayAWaiter) {
  const Duration jumps[] = {-std::chrono::hours(1), std::chrono::hours(1)};
  for (Duration jump : jumps) {
    FakeClock clock;
    Waker waker;
    const MonoTime deadline = clock.MonoNow() + seconds(10);
    std::atomic<int> result{-1};
    std::thread t([&] { result = clock.WaitUntil(waker, deadline) ? 1 : 0; });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.JumpWall(jump);
    // After nine seconds the deadline is one second away, so the waiter is still registered
    // despite the wall jump; the next second reaches it.
    clock.Advance(seconds(9));
    EXPECT_EQ(clock.Waiters(), 1u) << jump.count();
    clock.Advance(seconds(1));
    t.join();
    // A result of 0 means the deadline, not a notification, ended the wait.
    EXPECT_EQ(result, 0) << jump.count();
  }
}

TEST(FakeClockTest, WaitUntilPastDeadlineReturnsAtOnce) {
  FakeClock clock;
  Waker waker;
  // A deadline equal to MonoNow has already been reached, so WaitUntil returns without
  // registering. With no pending notification, it returns false.
  EXPECT_FALSE(clock.WaitUntil(waker, clock.MonoNow()));
  waker.Notify();
  // A pending notification is reported (and consumed) even when the deadline has passed.
  EXPECT_TRUE(clock.WaitUntil(waker, clock.MonoNow() - seconds(1)));
  EXPECT_FALSE(waker.notified);
}

TEST(FakeClockTest, AdvanceWakesOnlyDueWaiters) {
  FakeClock clock;
  const MonoTime start = clock.MonoNow();
  Waker early, late;
  std::atomic<int> early_result{-1}, late_result{-1};
  std::thread t1([&] { early_result = clock.WaitUntil(early, start + seconds(10)) ? 1 : 0; });
  std::thread t2([&] { late_result = clock.WaitUntil(late, start + seconds(20)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(2));

  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Waiters(), 2u);
  // Advance wakes only entries whose deadline is at or below the new monotonic time: at +10 s the
  // early entry is removed and the late one stays.
  clock.Advance(seconds(1));
  t1.join();
  EXPECT_EQ(early_result, 0);  // deadline, not a notification
  EXPECT_EQ(clock.Waiters(), 1u);

  clock.Advance(seconds(10));
  t2.join();
  EXPECT_EQ(late_result, 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, NotifyWakesBeforeDeadline) {
  FakeClock clock;
  Waker waker;
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.WaitUntil(waker, clock.MonoNow() + seconds(10)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // A Notify before the deadline leaves the waiter's entry in place; WaitUntil reads that as a
  // notification and removes the entry.
  waker.Notify();
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(waker.notified);
}

TEST(FakeClockTest, AwaitWaitersTimesOutWhenNobodyWaits) {
  FakeClock clock;
  EXPECT_FALSE(clock.AwaitWaiters(1, std::chrono::milliseconds(1)));
}

TEST(RealClockTest, WaitUntilPastDeadlineAndPendingNotification) {
  Clock& clock = Clock::Real();
  Waker waker;
  // A past bounded deadline makes the real WaitUntil return false without waiting; MonoTime::min()
  // is also such a deadline.
  EXPECT_FALSE(clock.WaitUntil(waker, clock.MonoNow() - seconds(1)));
  EXPECT_FALSE(clock.WaitUntil(waker, MonoTime::min()));
  waker.Notify();
  // MonoTime::max() means no deadline, so this wait ends only by notification, which is already
  // pending.
  EXPECT_TRUE(clock.WaitUntil(waker, MonoTime::max()));
  // A far deadline is a deadline, not one that has passed.
  waker.Notify();
  // One second below max is a bounded deadline, yet the pending notification still ends the wait
  // at once.
  EXPECT_TRUE(clock.WaitUntil(waker, MonoTime::max() - seconds(1)));
}

TEST(RealClockTest, NotifyFromAnotherThreadWakesAnUnboundedWait) {
  Clock& clock = Clock::Real();
  Waker waker;
  std::thread t([&] { waker.Notify(); });
  // The notify may land before or after the wait starts; if it lands first, the mark is left set,
  // so the wait returns true either way.
  EXPECT_TRUE(clock.WaitUntil(waker, MonoTime::max()));
  t.join();
}

// The real clock's deadlines are steady-clock readings: a deadline a little ahead of the steady
// clock passes after that little, whatever the system time says.
TEST(RealClockTest, WaitUntilTakesASteadyClockDeadline) {
  Clock& clock = Clock::Real();
  Waker waker;
  const auto before = std::chrono::steady_clock::now();
  const MonoTime deadline = clock.MonoNow() + std::chrono::milliseconds(20);
  // With no notify, the wait ends by time-out only once the steady clock has reached the deadline.
  EXPECT_FALSE(clock.WaitUntil(waker, deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
  // DeadlineIn saturates, so the maximum duration gives MonoTime::max(), the unbounded deadline.
  EXPECT_EQ(clock.DeadlineIn(Duration::max()), MonoTime::max());
}

}  // namespace
}  // namespace tolvex::base
