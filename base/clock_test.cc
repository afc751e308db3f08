#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvex::base {
namespace {

using std::chrono::seconds;

TEST(AddSaturatingTest, HoldsAtTheLimits) {
  const TimePoint t(seconds(1700000000));
  EXPECT_EQ(AddSaturating(t, seconds(5)), t + seconds(5));
  EXPECT_EQ(AddSaturating(t, seconds(-5)), t - seconds(5));
  EXPECT_EQ(AddSaturating(t, Duration::max()), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint::max(), seconds(1)), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint(Duration(-1)), Duration::min()), TimePoint::min());
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock(TimePoint(seconds(100)));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(100)));
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(105)));
  EXPECT_EQ(clock.Monotonic(), seconds(105));
}

TEST(FakeClockTest, WaitUntilPastDeadlineReturnsAtOnce) {
  FakeClock clock;
  Waker waker;
  EXPECT_FALSE(clock.WaitUntil(waker, clock.Now()));
  waker.Notify();
  // A pending notification is reported (and consumed) even when the deadline has passed.
  EXPECT_TRUE(clock.WaitUntil(waker, clock.Now() - seconds(1)));
  EXPECT_FALSE(waker.notified);
}

TEST(FakeClockTest, AdvanceWakesOnlyDueWaiters) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Waker early, late;
  std::atomic<int> early_result{-1}, late_result{-1};
  std::thread t1([&] { early_result = clock.WaitUntil(early, start + seconds(10)) ? 1 : 0; });
  std::thread t2([&] { late_result = clock.WaitUntil(late, start + seconds(20)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(2));

  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Waiters(), 2u);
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
  std::thread t([&] { result = clock.WaitUntil(waker, clock.Now() + seconds(10)) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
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
  EXPECT_FALSE(clock.WaitUntil(waker, clock.Now() - seconds(1)));
  waker.Notify();
  EXPECT_TRUE(clock.WaitUntil(waker, TimePoint::max()));
  // A deadline beyond what the steady clock can hold is treated as none, not as passed.
  waker.Notify();
  EXPECT_TRUE(clock.WaitUntil(waker, TimePoint::max() - seconds(1)));
}

TEST(RealClockTest, NotifyFromAnotherThreadWakesAnUnboundedWait) {
  Clock& clock = Clock::Real();
  Waker waker;
  std::thread t([&] { waker.Notify(); });
  EXPECT_TRUE(clock.WaitUntil(waker, TimePoint::max()));
  t.join();
}

}  // namespace
}  // namespace tolvex::base
