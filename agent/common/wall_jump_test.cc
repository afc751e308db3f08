// Waits keep their length when the system time is stepped: every case moves the wall time by
// an hour (back or forward) while a wait is in progress, then lets monotonic time run to just
// before and just at the end of the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/status/statusor.h"
#include "agent/common/circuitbreaker/breaker.h"
#include "agent/common/control/jitter.h"
#include "agent/common/scheduler/cron.h"
#include "agent/common/scheduler/simple_scheduler.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base/sleeper.h"

namespace tolvex {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kGuard = seconds(20);  // against hangs only
const base::Duration kJumps[] = {-hours(1), hours(1)};

// Counts runs; a test waits for a count.
class Runs {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // False if the count did not reach n within kGuard.
  bool Await(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Counts runs and has no minimum gap, so the wait after a run is the full period less the run's
// length. Its period channel is never posted on.
class PeriodicJob final : public scheduler::Job {
 public:
  explicit PeriodicJob(base::Duration period) : period_(period) {}
  base::Duration MinInterCommandGap() override { return base::Duration::zero(); }
  base::Duration Period() override { return period_; }
  void Run() override { runs.Add(); }
  base::Channel<base::Duration>* Signal() override { return &periods_; }
  std::string String() override { return "PeriodicJob"; }
  Runs runs;

 private:
  const base::Duration period_;
  base::Channel<base::Duration> periods_{0};
};

class CountingCronJob final : public scheduler::CronJob {
 public:
  void Run() override { runs.Add(); }
  Runs runs;
};

// Run one is at the start, then a 5-minute wait. After the jump and 5 min - 1 ms of monotonic
// time, the loop still waits, with one waiter and one run. The last millisecond brings run two.
TEST(WallJumpTest, SimpleSchedulerPeriodKeepsItsLength) {
  for (base::Duration jump : kJumps) {
    SCOPED_TRACE(jump.count());
    base::FakeClock clock;
    auto job = std::make_shared<PeriodicJob>(minutes(5));
    auto quit = std::make_shared<base::Signal>();
    auto done = scheduler::SimpleScheduler(quit, job, clock);
    ASSERT_TRUE(job->runs.Await(1));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.JumpWall(jump);
    clock.Advance(minutes(5) - milliseconds(1));
    EXPECT_EQ(job->runs.Count(), 1);
    EXPECT_EQ(clock.Waiters(), 1u);
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(job->runs.Await(2));
    // The loop holds a reference to this iteration's clock, so quit is closed and done awaited
    // before that clock is destroyed at the end of the iteration.
    quit->Close();
    // Timed on the real clock rather than the fake one, which the test no longer advances.
    EXPECT_TRUE(done->WaitFor(kGuard, base::Clock::Real()));
  }
}

TEST(WallJumpTest, CronRunKeepsItsDelay) {
  for (base::Duration jump : kJumps) {
    SCOPED_TRACE(jump.count());
    base::FakeClock clock;  // on a whole second: the first run is due one minute on
    scheduler::CronScheduler cron(clock);
    auto job = std::make_shared<CountingCronJob>();
    cron.Schedule(scheduler::Every(minutes(1)), job);
    cron.Start();
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.JumpWall(jump);
    clock.Advance(minutes(1) - milliseconds(1));
    EXPECT_EQ(job->runs.Count(), 0);
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(job->runs.Await(1));
    // Stopped before the iteration's clock, which the scheduler was built on, is destroyed.
    cron.Stop();
  }
}

TEST(WallJumpTest, JitterSleepKeepsItsLength) {
  for (base::Duration jump : kJumps) {
    SCOPED_TRACE(jump.count());
    base::FakeClock clock;
    base::Runtime runtime(
        clock, std::make_shared<base::ClockSleeper>(clock),
        std::make_shared<base::ScriptedRandom>(std::initializer_list<int64_t>{7}));  // 7 s
    std::atomic<bool> slept{false};
    // The sleep runs on its own thread so the test can move the clock while it is blocked. `slept`
    // is atomic because both threads touch it.
    std::thread sleeper([&] {
      EXPECT_EQ(control::DefaultJitterSleep(runtime), seconds(7));
      slept = true;
    });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.JumpWall(jump);
    clock.Advance(seconds(7) - milliseconds(1));
    EXPECT_EQ(clock.Waiters(), 1u);
    EXPECT_FALSE(slept);
    clock.Advance(milliseconds(1));
    sleeper.join();
    EXPECT_TRUE(slept);
  }
}

TEST(WallJumpTest, BreakerOpenTimeKeepsItsLength) {
  for (base::Duration jump : kJumps) {
    SCOPED_TRACE(jump.count());
    base::FakeClock clock;
    // With a 10-minute timeout, jitter off and a single failure enough to trip, one failed Execute
    // opens the breaker for exactly 10 minutes of monotonic time.
    circuitbreaker::Settings settings;
    settings.Name = "jump";
    settings.Timeout = minutes(10);
    settings.JitterDisabled = true;
    settings.ReadyToTrip = [](const circuitbreaker::Counts& c) {
      return c.ConsecutiveFailures >= 1;
    };
    settings.Clock = &clock;
    circuitbreaker::CircuitBreaker cb(settings);
    // Taken before the jump: the wall time of the open period's end as the breaker formats it. The
    // error must still show this after the wall time has moved.
    const std::string shown = circuitbreaker::FormatBreakerTime(clock.Now() + minutes(10));
    (void)cb.Execute([] { return absl::StatusOr<int>(absl::UnavailableError("down")); });
    ASSERT_EQ(cb.State(), circuitbreaker::State::kOpen);
    clock.JumpWall(jump);
    // At exactly the timeout the breaker is still open, and one more tick makes it half-open, so
    // the wall jump neither shortened nor lengthened the open time.
    clock.Advance(minutes(10));
    EXPECT_EQ(cb.State(), circuitbreaker::State::kOpen);
    // The error shows the wall time the open period was computed to end at.
    EXPECT_EQ(cb.OpenError().message(),
              "circuitbreaker:[jump] is open, last err:down, next attempt at:" + shown);
    clock.Advance(base::Duration(1));
    EXPECT_EQ(cb.State(), circuitbreaker::State::kHalfOpen);
  }
}

}  // namespace
}  // namespace tolvex
