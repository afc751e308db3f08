#include "agent/common/scheduler/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "testing_util/log_capture.h"

namespace tolvex::scheduler {
namespace {

using base::Duration;
using base::TimePoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr auto kGuard = std::chrono::seconds(20);  // against hangs only

// Counts runs; each run may be held until the test releases it or may throw.
class CountingJob final : public CronJob {
 public:
  std::function<void(int index)> during;

  void Run() override {
    int index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = started_++;
      cv_.notify_all();
    }
    if (during) during(index);
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
  }
  bool AwaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return started_ >= n; });
  }
  bool AwaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
};

TimePoint At(int64_t unix_seconds, Duration fraction = Duration::zero()) {
  return TimePoint(seconds(unix_seconds)) + fraction;
}

TEST(ConstantDelayScheduleTest, NextFallsOnWholeSeconds) {
  struct Case {
    Duration delay;
    TimePoint from;
    TimePoint next;
  } cases[] = {
      {seconds(60), At(1000), At(1060)},
      {seconds(60), At(1000, milliseconds(999)), At(1060)},
      {seconds(60), At(1000, Duration(1)), At(1060)},
      {milliseconds(2500), At(1000, milliseconds(400)), At(1002)},  // delay rounded down
      {milliseconds(200), At(1000, milliseconds(400)), At(1001)},   // at least a second
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Every(c.delay).Next(c.from), c.next) << c.delay.count();
  }
  EXPECT_EQ(Every(milliseconds(200)).Delay(), seconds(1));
}

class CronSchedulerTest : public ::testing::Test {
 protected:
  // Moves time on by `step` until `job` has started `n` runs. A run counts as still going until
  // its thread has left the job, a moment after the job's own counters moved, and a tick that
  // comes within that moment is skipped, so a test cannot know which tick starts the next run.
  void AdvanceUntilStarted(CountingJob& job, int n, Duration step) {
    for (int i = 0; i < 10000 && job.started() < n; ++i) {
      clock_.Advance(step);
      ASSERT_TRUE(clock_.AwaitWaiters(1));
    }
    ASSERT_TRUE(job.AwaitStarted(n));
  }

  testing_util::LogCapture log_;
  // A start time with a fraction of a second.
  base::FakeClock clock_{At(1700000000, milliseconds(250))};
  std::unique_ptr<CronScheduler> cron_ = NewScheduler(clock_);
};

TEST_F(CronSchedulerTest, RunsEveryDelayOnWholeSeconds) {
  auto job = std::make_shared<CountingJob>();
  auto id = cron_->Schedule(Every(seconds(60)), job);
  EXPECT_EQ(cron_->NextRun(id), std::nullopt);  // not started
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(cron_->NextRun(id), At(1700000060));

  clock_.Advance(At(1700000060) - clock_.Now() - Duration(1));
  EXPECT_EQ(job->started(), 0);
  clock_.Advance(Duration(1));
  ASSERT_TRUE(job->AwaitStarted(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(cron_->NextRun(id), At(1700000120));

  AdvanceUntilStarted(*job, 2, seconds(60));
}

TEST_F(CronSchedulerTest, EntryAddedWhileRunningIsDueOneDelayFromNow) {
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(7));
  auto job = std::make_shared<CountingJob>();
  auto id = cron_->Schedule(Every(seconds(30)), job);
  EXPECT_EQ(cron_->NextRun(id), At(1700000037));
  // The scheduling thread wakes up for the new entry and waits for its time.
  clock_.Advance(At(1700000037) - clock_.Now());
  ASSERT_TRUE(job->AwaitStarted(1));
}

TEST_F(CronSchedulerTest, RunStillGoingSkipsTheNextOne) {
  base::Signal release;
  std::mutex mu;
  std::vector<TimePoint> starts;
  bool overlap = false;
  bool inside = false;
  auto job = std::make_shared<CountingJob>();
  job->during = [&](int index) {
    {
      std::lock_guard<std::mutex> lock(mu);
      overlap = overlap || inside;
      inside = true;
      starts.push_back(clock_.Now());
    }
    if (index == 0) release.Wait();
    std::lock_guard<std::mutex> lock(mu);
    inside = false;
  };
  cron_->Schedule(Every(seconds(60)), job);
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(job->AwaitStarted(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  // Due while the first run is held: skipped (decided before the scheduler waits again).
  clock_.Advance(seconds(60));
  const TimePoint skipped = clock_.Now();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  release.Close();
  ASSERT_TRUE(job->AwaitFinished(1));

  AdvanceUntilStarted(*job, 2, seconds(60));
  cron_.reset();  // joins the runs, which use this test's locals
  EXPECT_FALSE(overlap);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GT(starts[1], skipped);
}

TEST_F(CronSchedulerTest, FatalErrorIsLoggedAndTheEntryStaysScheduled) {
  auto job = std::make_shared<CountingJob>();
  job->during = [](int index) {
    if (index == 0) throw std::runtime_error("boom");
  };
  cron_->Schedule(Every(seconds(60)), job);
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(log_.Await("panic, error="));
  auto lines = log_.Containing("panic, error=");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], StartsWith("panic, error=boom, stack=...\n"));
  EXPECT_GT(lines[0].size(), std::string("panic, error=boom, stack=...\n").size());
  EXPECT_LE(lines[0].size(), std::string("panic, error=boom, stack=...\n").size() + 65536);

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  AdvanceUntilStarted(*job, 2, seconds(60));
  ASSERT_TRUE(job->AwaitFinished(1));  // the second run completes normally
  EXPECT_THAT(log_.Containing("panic, error="), SizeIs(1));
}

TEST_F(CronSchedulerTest, StopPreventsNewRunsAndDoesNotWaitForRunsInProgress) {
  base::Signal release;
  auto job = std::make_shared<CountingJob>();
  job->during = [&](int) { release.Wait(); };
  auto id = cron_->Schedule(Every(seconds(60)), job);
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(job->AwaitStarted(1));

  cron_->Stop();  // returns although the run is held
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(cron_->NextRun(id), std::nullopt);
  clock_.Advance(seconds(600));
  EXPECT_EQ(job->started(), 1);
  release.Close();
  // Destroying the scheduler waits for the held run.
  cron_.reset();
  EXPECT_TRUE(job->AwaitFinished(1));
}

TEST_F(CronSchedulerTest, RestartSchedulesFromTheNewStart) {
  auto job = std::make_shared<CountingJob>();
  auto id = cron_->Schedule(Every(seconds(60)), job);
  cron_->Start();
  cron_->Stop();
  clock_.Advance(seconds(90));
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(cron_->NextRun(id), At(1700000150));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(job->AwaitStarted(1));
}

TEST_F(CronSchedulerTest, RunOnceAndScheduleRunsAtOnceAndOnTheSchedule) {
  auto job = std::make_shared<CountingJob>();
  auto id = RunOnceAndSchedule(*cron_, Every(seconds(60)), job);
  // At once, without the scheduler started and without time passing.
  ASSERT_TRUE(job->AwaitFinished(1));
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(cron_->NextRun(id), At(1700000060));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(job->AwaitStarted(2));
}

TEST_F(CronSchedulerTest, RunOnceAndScheduleLogsAFatalErrorOfTheImmediateRun) {
  auto job = std::make_shared<CountingJob>();
  job->during = [](int index) {
    if (index == 0) throw std::runtime_error("boom");
  };
  RunOnceAndSchedule(*cron_, Every(seconds(60)), job);
  ASSERT_TRUE(log_.Await("error in running a job, ignoring, it will be rerun by cron boom"));
  EXPECT_THAT(log_.Containing("panic"), SizeIs(0));  // not the recover layer

  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(job->AwaitFinished(1));
  EXPECT_EQ(job->started(), 2);
}

TEST_F(CronSchedulerTest, ManyRunsLeaveNoThreadsBehind) {
  // Every run thread is joined: by the scheduler as runs finish, the rest on destruction.
  auto job = std::make_shared<CountingJob>();
  cron_->Schedule(Every(seconds(1)), job);
  cron_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  AdvanceUntilStarted(*job, 50, seconds(1));
  cron_.reset();  // joins every run thread
  EXPECT_EQ(job->finished(), job->started());
}

}  // namespace
}  // namespace tolvex::scheduler
