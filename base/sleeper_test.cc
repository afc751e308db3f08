/*
 * Checks the two Sleeper implementations and the sleeper a real Runtime builds. ClockSleeper tests
 * run the sleeping call on its own thread against a FakeClock: they wait until the clock reports a
 * blocked waiter, then move time or close an interrupt and read the boolean result. The recording
 * sleeper is checked without threads, because it never blocks.
 */
#include "base/sleeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/context.h"
#include "base/runtime.h"

namespace tolvex::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each case checks the clamped scale and one scaled duration. 2.0 clamps to 1, -1.0 clamps to 0
// and NaN becomes 1. For example, 0.01 times 9 s gives 90 ms.
TEST(ClockSleeperTest, ScaleIsClampedAndApplied) {
  FakeClock clock;
  const struct {
    double scale;
    double want_scale;
    Duration in;
    Duration want;
  } cases[] = {
      {1.0, 1.0, seconds(10), seconds(10)},          {0.5, 0.5, seconds(10), seconds(5)},
      {0.01, 0.01, seconds(9), milliseconds(90)},    {0.0, 0.0, seconds(10), Duration::zero()},
      {2.0, 1.0, seconds(10), seconds(10)},          {-1.0, 0.0, seconds(10), Duration::zero()},
      {std::nan(""), 1.0, seconds(10), seconds(10)},
  };
  for (const auto& c : cases) {
    ClockSleeper s(clock, c.scale);
    EXPECT_EQ(s.scale(), c.want_scale) << c.scale;
    EXPECT_EQ(s.Scaled(c.in), c.want) << c.scale;
  }
}

// A scale of 0.25 turns 4 s into 1 s. The shared and plain accessors must point at the same
// sleeper object.
TEST(RuntimeTest, RealRuntimeSleepsOnTheRealClockWithTheGivenScale) {
  std::shared_ptr<const Runtime> runtime = Runtime::Real(0.25);
  EXPECT_EQ(&runtime->clock(), &Clock::Real());
  EXPECT_EQ(runtime->sleeper().Scaled(seconds(4)), seconds(1));
  EXPECT_EQ(runtime->shared_sleeper().get(), &runtime->sleeper());
}

// A scale of 0.1 turns 10 s into a 1 s wait. After 999 ms the thread is still blocked on the
// clock, and the last millisecond releases it with true.
TEST(ClockSleeperTest, SleepsTheScaledTimeOnTheClock) {
  FakeClock clock;
  ClockSleeper sleeper(clock, 0.1);
  std::atomic<int> result{-1};
  std::thread t([&] { result = sleeper.Sleep(seconds(10)) ? 1 : 0; });
  // Waiting for the waiter first means the sleep's deadline is taken before time moves. Advancing
  // earlier would push the deadline later and leave the thread blocked.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(999));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(milliseconds(1));
  t.join();
  EXPECT_EQ(result, 1);
}

// The clock never moves here, so only closing the interrupt can end the 60 s sleep, and that
// ending returns false.
TEST(ClockSleeperTest, InterruptEndsSleepEarly) {
  FakeClock clock;
  ClockSleeper sleeper(clock);
  Signal stop;
  std::atomic<int> result{-1};
  std::thread t([&] { result = sleeper.Sleep(seconds(60), &stop) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.Close();
  t.join();
  EXPECT_EQ(result, 0);
}

// The context's 5 s timeout comes due long before the 60 s sleep, so advancing 5 s ends the sleep
// through the interrupt and it returns false.
TEST(ClockSleeperTest, ContextAsInterrupt) {
  FakeClock clock;
  ClockSleeper sleeper(clock);
  auto ctx = Context::WithTimeout(Context::Background(clock), seconds(5));
  std::atomic<int> result{-1};
  std::thread t([&] { result = sleeper.Sleep(seconds(60), ctx.get()) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(5));
  t.join();
  EXPECT_EQ(result, 0);
}

// Zero and negative durations return true at once, even with an open interrupt. A closed interrupt
// gives false even for a zero wait. A zero scale makes every wait nothing, so no waiter is ever
// registered on the clock.
TEST(ClockSleeperTest, ReadyInterruptOrNothingToSleep) {
  FakeClock clock;
  ClockSleeper sleeper(clock);
  Signal stop;
  EXPECT_TRUE(sleeper.Sleep(Duration::zero()));
  EXPECT_TRUE(sleeper.Sleep(seconds(-1), &stop));
  stop.Close();
  EXPECT_FALSE(sleeper.Sleep(seconds(10), &stop));
  EXPECT_FALSE(sleeper.Sleep(Duration::zero(), &stop));
  ClockSleeper none(clock, 0.0);
  EXPECT_TRUE(none.Sleep(seconds(10)));  // scaled to nothing: no wait at all
  EXPECT_EQ(clock.Waiters(), 0u);
}

// The interrupted third request is still recorded. The delays are kept unscaled and in call order.
TEST(RecordingSleeperTest, RecordsAndHonoursInterrupt) {
  RecordingSleeper sleeper;
  Signal stop;
  EXPECT_TRUE(sleeper.Sleep(seconds(3)));
  EXPECT_TRUE(sleeper.Sleep(milliseconds(250), &stop));
  stop.Close();
  EXPECT_FALSE(sleeper.Sleep(seconds(1), &stop));
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<Duration>{seconds(3), milliseconds(250), seconds(1)}));
}

}  // namespace
}  // namespace tolvex::base
