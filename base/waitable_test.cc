#include "base/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace tolvex::base {
namespace {

using std::chrono::seconds;

TEST(SignalTest, ClosesOnce) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.Ready());
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.Ready());
  FakeClock clock;
  s.Wait(clock);  // returns at once
  EXPECT_TRUE(s.WaitFor(seconds(1), clock));
}

TEST(SignalTest, WaitForTimesOutOnTheClock) {
  FakeClock clock;
  Signal s;
  std::atomic<int> result{-1};
  std::thread t([&] { result = s.WaitFor(seconds(5), clock) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(5));
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(SignalTest, CloseWakesEveryWaiter) {
  FakeClock clock;
  Signal s;
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      s.Wait(clock);
      ++woken;
    });
  }
  ASSERT_TRUE(clock.AwaitWaiters(4));
  s.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(SignalTest, EndlessWaitForDoesNotOverflow) {
  FakeClock clock;
  Signal s;
  std::atomic<int> result{-1};
  std::thread t([&] { result = s.WaitFor(Duration::max(), clock) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(clock.Waiters(), 1u);
  s.Close();
  t.join();
  EXPECT_EQ(result, 1);
}

TEST(WaitAnyTest, ReadyItemsWinInListOrder) {
  FakeClock clock;
  Signal a, b, c;
  b.Close();
  c.Close();
  EXPECT_EQ(WaitAny(clock, {&a, &b, &c}), 1);
  // Null entries are skipped but keep their place in the numbering.
  EXPECT_EQ(WaitAny(clock, {nullptr, &a, &c}), 2);
  // A ready item wins over a deadline that has already passed.
  EXPECT_EQ(WaitAny(clock, {&a, &c}, clock.MonoNow() - seconds(1)), 1);
  EXPECT_EQ(WaitAny(clock, {&a}, clock.MonoNow() - seconds(1)), -1);
  EXPECT_EQ(WaitAny(clock, std::vector<const Waitable*>{&a, &b}), 1);
}

TEST(WaitAnyTest, DeadlineGivesMinusOne) {
  FakeClock clock;
  Signal a, b;
  const MonoTime deadline = clock.MonoNow() + seconds(30);
  std::atomic<int> result{-2};
  std::thread t([&] { result = WaitAny(clock, {&a, &b}, deadline); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(29));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(result, -1);
}

TEST(WaitAnyTest, WakesForTheItemThatBecomesReady) {
  FakeClock clock;
  Signal a, b, c;
  std::atomic<int> result{-2};
  std::thread t([&] { result = WaitAny(clock, {&a, &b, &c}, clock.MonoNow() + seconds(30)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  c.Close();
  t.join();
  EXPECT_EQ(result, 2);
}

TEST(WaitAnyTest, ChannelAndContextTogether) {
  FakeClock clock;
  Channel<int> ch(1);
  auto ctx = Context::WithTimeout(Context::Background(clock), seconds(10));
  std::atomic<int> result{-2};

  std::thread t([&] { result = WaitAny(clock, {&ch, ctx.get()}); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ASSERT_TRUE(ch.TrySend(7));
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch.TryReceive(), 7);

  // Without a deadline of its own, the wait still ends at the context's deadline.
  std::thread t2([&] { result = WaitAny(clock, {&ch, ctx.get()}); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(10));
  t2.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ctx->Err().code(), absl::StatusCode::kDeadlineExceeded);
}

// A signal and the deadline arriving together, many times over: every wait ends with one of
// the two. Under the sanitizers this also watches for a clock or signal touching a waiter's
// state after WaitAny has returned (the window is narrow; this is a guard, not a proof).
TEST(WaitAnyTest, SignalRacingTheDeadlineIsSafe) {
  FakeClock clock;
  for (int i = 0; i < 500; ++i) {
    Signal s;
    std::atomic<int> result{-2};
    std::thread t([&] { result = WaitAny(clock, {&s}, clock.MonoNow() + seconds(1)); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    std::thread closer([&] { s.Close(); });
    clock.Advance(seconds(1));
    closer.join();
    t.join();
    EXPECT_TRUE(result == 0 || result == -1) << result;
  }
}

}  // namespace
}  // namespace tolvex::base
