/*
 * Checks when SimpleScheduler starts each run, driving it with a fake clock. TestJob records the
 * wall time at the start of each run and can run test code inside a run. The fixture starts one
 * scheduler per test and, in TearDown, closes quit and waits for the loop's end signal. Before
 * each advance a test waits for a run and for the loop to block on the clock, so the advance falls
 * inside a wait. A check one tick before the expected start shows that no run came early.
 */
#include "agent/common/scheduler/simple_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testing_util/log_capture.h"

namespace tolvex::scheduler {
namespace {

using base::Duration;
using base::TimePoint;
using std::chrono::seconds;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr auto kGuard = std::chrono::seconds(20);  // against hangs only

// A job that records the clock at the start of each run and lets the test act inside a run.
class TestJob final : public Job {
 public:
  // With the default capacity 0, Send on the period channel is the rendezvous that the new-period
  // tests rely on.
  TestJob(base::FakeClock& clock, Duration period, Duration gap, size_t signalCapacity = 0)
      : clock_(clock), period_(period), gap_(gap), periods_(signalCapacity) {}

  // Called inside run number `index` (0-based).
  std::function<void(int index)> during;

  Duration MinInterCommandGap() override { return gap_; }
  Duration Period() override { return period_; }
  // The start is recorded and waiters are woken under the lock, so AwaitRuns(n) sees it. `during`
  // runs outside the lock, so it may block or move the clock while the test reads Starts().
  void Run() override {
    int index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = static_cast<int>(starts_.size());
      starts_.push_back(clock_.Now());
      cv_.notify_all();
    }
    if (during) during(index);
  }
  base::Channel<Duration>* Signal() override { return &periods_; }
  std::string String() override { return "TestJob"; }

  bool AwaitRuns(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return starts_.size() >= n; });
  }
  std::vector<TimePoint> Starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }

 private:
  base::FakeClock& clock_;
  const Duration period_;
  const Duration gap_;
  base::Channel<Duration> periods_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> starts_;
};

class SimpleSchedulerTest : public ::testing::Test {
 protected:
  // Waiting on done_ keeps the loop thread from touching clock_ after the fixture is gone. done_
  // stays null in a test that starts no scheduler.
  void TearDown() override {
    quit_->Close();
    if (done_) {
      EXPECT_TRUE(done_->WaitFor(kGuard));
    }
  }
  void StartScheduler(std::shared_ptr<TestJob> job) {
    done_ = SimpleScheduler(quit_, std::move(job), clock_);
  }

  testing_util::LogCapture log_;
  base::FakeClock clock_;
  // Initialized after clock_, by declaration order, so it holds the fake clock's starting wall
  // time, from which every expected start is measured.
  const TimePoint t0_ = clock_.Now();
  std::shared_ptr<base::Signal> quit_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> done_;
};

// Period 10s, gap 5s, and the first run moves the clock 15s. So wait = 10 - 15 = -5, raised to the
// 5s gap, and run two starts at t0 + 15 + 5 = t0 + 20.
TEST_F(SimpleSchedulerTest, RunLongerThanPeriodIsFollowedByTheMinimumGap) {
  auto job = std::make_shared<TestJob>(clock_, seconds(10), seconds(5));
  job->during = [&](int index) {
    if (index == 0) clock_.Advance(seconds(15));
  };
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  // An advance made before the loop blocks would land before its wait starts and push the deadline
  // later.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_THAT(log_.Containing("SimpleScheduler scheduling to run TestJob after 5s\n"), SizeIs(1));

  clock_.Advance(seconds(5) - Duration(1));
  EXPECT_THAT(job->Starts(), SizeIs(1));
  clock_.Advance(Duration(1));
  ASSERT_TRUE(job->AwaitRuns(2));
  EXPECT_EQ(job->Starts()[1], t0_ + seconds(20));
  // The second run was quick: the full period applies again.
  ASSERT_TRUE(log_.Await("SimpleScheduler scheduling to run TestJob after 10s\n"));
}

// A posted period counts from the start of the current wait. If the time already waited reaches
// it, the job runs at once; otherwise the rest of it is waited.
struct NewPeriodCase {
  const char* name;
  Duration period;
  Duration postedAfter;  // into the wait
  Duration newPeriod;
  Duration nextRunAt;  // from the first run's start
};

class NewPeriodTest : public SimpleSchedulerTest,
                      public ::testing::WithParamInterface<NewPeriodCase> {};

TEST_P(NewPeriodTest, NewPeriodCountsFromTheStartOfTheWait) {
  const NewPeriodCase& c = GetParam();
  auto job = std::make_shared<TestJob>(clock_, c.period, seconds(5));
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  clock_.Advance(c.postedAfter);
  // A rendezvous: Send returns once the scheduler has taken the period.
  ASSERT_TRUE(job->Signal()->Send(c.newPeriod));
  TimePoint expected = t0_ + c.nextRunAt;
  if (clock_.Now() < expected) {
    // After taking the period the loop starts a new wait. Advancing before that would shift the
    // new deadline.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(expected - clock_.Now() - Duration(1));
    EXPECT_THAT(job->Starts(), SizeIs(1));
    clock_.Advance(Duration(1));
  }
  ASSERT_TRUE(job->AwaitRuns(2));
  EXPECT_EQ(job->Starts()[1], expected);
}

// ShorterPostedEarly: 4s of a posted 10s gone leaves 6s, so the run is at t0+10.
// ShorterPostedLate: 20s >= 10s, so it runs at once at t0+20. PostedExactlyAtIt: equality also
// runs at once. Longer: 4s of 60s gone leaves 56s, past the old t0+10 deadline, so the run is at
// t0+60.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewPeriodTest,
    ::testing::Values(
        NewPeriodCase{"ShorterPostedEarly", seconds(300), seconds(4), seconds(10), seconds(10)},
        NewPeriodCase{"ShorterPostedLate", seconds(300), seconds(20), seconds(10), seconds(20)},
        NewPeriodCase{"PostedExactlyAtIt", seconds(300), seconds(10), seconds(10), seconds(10)},
        NewPeriodCase{"Longer", seconds(10), seconds(4), seconds(60), seconds(60)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimpleSchedulerTest, EachPostedPeriodStartsANewWait) {
  auto job = std::make_shared<TestJob>(clock_, seconds(300), seconds(5));
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(4));
  ASSERT_TRUE(job->Signal()->Send(seconds(100)));  // wait until t0+100
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(6));
  // Measured from the second post's own start (t0+4), not from the first run.
  ASSERT_TRUE(job->Signal()->Send(seconds(10)));  // 6s of 10s gone: run at t0+14
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(4) - Duration(1));
  EXPECT_THAT(job->Starts(), SizeIs(1));
  clock_.Advance(Duration(1));
  ASSERT_TRUE(job->AwaitRuns(2));
  EXPECT_EQ(job->Starts()[1], t0_ + seconds(14));
}

// The run blocks until after quit is closed. Quit is only seen while waiting, so the run ends
// first, then the next wait sees quit and closes done_ with no second run.
TEST_F(SimpleSchedulerTest, QuitDuringARunLetsTheRunFinish) {
  base::Signal release;
  bool finished = false;
  auto job = std::make_shared<TestJob>(clock_, seconds(10), seconds(5));
  job->during = [&](int) {
    release.Wait();
    finished = true;
  };
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  quit_->Close();
  release.Close();
  ASSERT_TRUE(done_->WaitFor(kGuard));
  EXPECT_TRUE(finished);
  EXPECT_THAT(job->Starts(), SizeIs(1));
  EXPECT_THAT(log_.Containing("Stopping SimpleScheduler on receiving quit signal\n"), SizeIs(1));
}

// The failed run yields a zero wait, so the second run starts with the clock unmoved, at t0. Only
// that run logs a scheduling line, because the error path returns before logging.
TEST_F(SimpleSchedulerTest, FatalErrorInARunIsLoggedAndTheJobRunsAgainAtOnce) {
  auto job = std::make_shared<TestJob>(clock_, seconds(10), seconds(5));
  job->during = [](int index) {
    if (index == 0) throw std::runtime_error("boom");
  };
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(2));
  EXPECT_EQ(job->Starts()[1], t0_);
  EXPECT_THAT(
      log_.Containing("error in running a job, ignoring, it will be rerun by SimpleScheduler boom"),
      SizeIs(1));
  ASSERT_TRUE(log_.Await("SimpleScheduler scheduling to run TestJob after 10s\n"));
  EXPECT_THAT(log_.Containing("scheduling to run"), SizeIs(1));
}

// The closed channel wakes the wait at once with nothing to receive, and the loop stops listening
// to it. The remaining wait is cut by the time gone, none here, so the run still comes at t0+10.
TEST_F(SimpleSchedulerTest, ClosedSignalChannelDoesNotDisturbTheWait) {
  auto job = std::make_shared<TestJob>(clock_, seconds(10), seconds(5), 1);
  job->Signal()->Close();
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(10) - Duration(1));
  EXPECT_THAT(job->Starts(), SizeIs(1));
  clock_.Advance(Duration(1));
  ASSERT_TRUE(job->AwaitRuns(2));
  EXPECT_EQ(job->Starts()[1], t0_ + seconds(10));
}

TEST_F(SimpleSchedulerTest, QuitWhileWaitingEndsTheLoop) {
  auto job = std::make_shared<TestJob>(clock_, seconds(300), seconds(5));
  StartScheduler(job);
  ASSERT_TRUE(job->AwaitRuns(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_FALSE(done_->IsClosed());
  quit_->Close();
  ASSERT_TRUE(done_->WaitFor(kGuard));
  EXPECT_THAT(job->Starts(), SizeIs(1));
  EXPECT_THAT(log_.Containing("error in running"), IsEmpty());
}

}  // namespace
}  // namespace tolvex::scheduler
