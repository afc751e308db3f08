#include "plugins/tolvex/dispatcher/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/common/logger/log.h"
#include "testing_util/log_capture.h"

namespace tolvex::dispatcher {
namespace {

// Jobs that block until the test releases them, and counters of what ran.
class Jobs {
 public:
  // A job that records its start, then waits for Release().
  Job Blocking() {
    return Job{[this] {
      Started();
      release_.Wait();
      Finished();
    }};
  }
  // A job that records its start and end at once.
  Job Quick() {
    return Job{[this] {
      Started();
      Finished();
    }};
  }
  void Release() { release_.Close(); }

  // Waits (bounded, as a guard against hangs) until `n` jobs have started.
  bool AwaitStarted(int n) {
    return Await([&] { return started_ >= n; });
  }
  bool AwaitFinished(int n) {
    return Await([&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_running_;
  }

 private:
  template <typename Pred>
  bool Await(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }
  void Started() {
    std::lock_guard<std::mutex> lock(mu_);
    ++started_;
    max_running_ = std::max(max_running_, started_ - finished_);
    cv_.notify_all();
  }
  void Finished() {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
  }

  base::Signal release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  int max_running_ = 0;
};

TEST(DispatcherTest, RunsSubmittedJobs) {
  Jobs jobs;
  Dispatcher d(3);
  d.Start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.Submit(jobs.Quick()).ok());
  EXPECT_TRUE(jobs.AwaitFinished(10));
  d.Stop();
  EXPECT_EQ(jobs.started(), 10);
}

TEST(DispatcherTest, QueueHoldsTwentyJobsBehindABusyWorker) {
  Jobs jobs;
  Dispatcher d(1);
  d.Start();
  ASSERT_TRUE(d.Submit(jobs.Blocking()).ok());
  ASSERT_TRUE(jobs.AwaitStarted(1));
  for (int i = 0; i < Dispatcher::kMaxQueue; ++i) {
    ASSERT_TRUE(d.Submit(jobs.Blocking()).ok()) << "submission " << i + 1;
  }
  absl::Status refused = d.Submit(jobs.Blocking());
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.message(), "job queue is full, skipping submission");

  jobs.Release();
  EXPECT_TRUE(jobs.AwaitFinished(1 + Dispatcher::kMaxQueue));
  EXPECT_EQ(jobs.max_running(), 1);
  d.Stop();
}

TEST(DispatcherTest, NotActiveBeforeStartAndAfterStop) {
  Jobs jobs;
  Dispatcher d(2);
  for (int round = 0; round < 2; ++round) {
    absl::Status submit = d.Submit(jobs.Quick());
    EXPECT_EQ(submit.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(submit.message(), "dispatcher is not active");
    absl::Status resize = d.SetMaxWorkers(4);
    EXPECT_EQ(resize.message(), "dispatcher is not active");
    if (round == 0) {
      d.Start();
      d.Stop();
      d.Stop();   // a second Stop does nothing
      d.Start();  // no restart
    }
  }
  EXPECT_EQ(jobs.started(), 0);
}

TEST(DispatcherTest, StopWaitsForRunningJobs) {
  Jobs jobs;
  Dispatcher d(1);
  d.Start();
  ASSERT_TRUE(d.Submit(jobs.Blocking()).ok());
  ASSERT_TRUE(jobs.AwaitStarted(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Submit(jobs.Blocking()).ok());

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    d.Stop();
    stopped = true;
  });
  // Stop cannot return before the running job, which waits for the release.
  EXPECT_FALSE(stopped.load());
  jobs.Release();
  stopper.join();
  // Queued jobs may have run before Stop began, and the worker runs a job it finds being
  // handed over as it quits; whatever started has finished when Stop returns.
  EXPECT_EQ(jobs.finished(), jobs.started());
  EXPECT_EQ(d.Submit(jobs.Quick()).message(), "dispatcher is not active");
}

// Turns the debug-only messages on for one test: the dispatcher's debug messages are the only
// sign of where its threads are.
class DebugLog {
 public:
  DebugLog() { logger::SetDebug(true); }
  ~DebugLog() { logger::SetDebug(false); }
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;
};

TEST(DispatcherTest, SetMaxWorkersWaitsForRunningJobsThenServesTheQueueWithNewWorkers) {
  testing_util::LogCapture log;
  DebugLog debug;
  Jobs first;
  Dispatcher d(2);
  d.Start();
  ASSERT_TRUE(d.Submit(first.Blocking()).ok());
  ASSERT_TRUE(d.Submit(first.Blocking()).ok());
  ASSERT_TRUE(first.AwaitStarted(2));

  // Queued before the resize: must run on the new workers.
  Jobs second;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Submit(second.Blocking()).ok());

  std::atomic<bool> resized{false};
  auto resize = std::async(std::launch::async, [&] {
    absl::Status s = d.SetMaxWorkers(5);
    resized = true;
    return s;
  });
  // The resize has stopped the dispatch loop and now waits for the running jobs; releasing them
  // earlier would let the old workers take queued jobs.
  ASSERT_TRUE(log.Await(" Quitting dispatcher "));
  EXPECT_FALSE(resized.load());
  EXPECT_EQ(second.started(), 0);
  first.Release();
  EXPECT_TRUE(resize.get().ok());
  EXPECT_EQ(first.finished(), 2);

  // Five at once: the three queued jobs plus two more.
  ASSERT_TRUE(second.AwaitStarted(3));
  ASSERT_TRUE(d.Submit(second.Blocking()).ok());
  ASSERT_TRUE(d.Submit(second.Blocking()).ok());
  ASSERT_TRUE(second.AwaitStarted(5));
  ASSERT_TRUE(d.Submit(second.Blocking()).ok());
  EXPECT_EQ(second.started(), 5);
  second.Release();
  EXPECT_TRUE(second.AwaitFinished(6));
  EXPECT_EQ(second.max_running(), 5);
  d.Stop();
}

TEST(DispatcherTest, SetMaxWorkersCanShrinkThePool) {
  Jobs jobs;
  Dispatcher d(4);
  d.Start();
  ASSERT_TRUE(d.SetMaxWorkers(1).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.Submit(jobs.Blocking()).ok());
  ASSERT_TRUE(jobs.AwaitStarted(1));
  jobs.Release();
  EXPECT_TRUE(jobs.AwaitFinished(5));
  EXPECT_EQ(jobs.max_running(), 1);

  absl::Status bad = d.SetMaxWorkers(0);
  EXPECT_EQ(bad.code(), absl::StatusCode::kInvalidArgument);
  d.Stop();
}

TEST(DispatcherTest, StopReturnsWhateverTheWorkersAndLoopAreDoing) {
  // Stop may meet the loop waiting for a worker, holding the slot of a worker that is about to
  // quit, or handing a job over; it must return in every case.
  for (int round = 0; round < 50; ++round) {
    Jobs jobs;
    Dispatcher d(1 + round % 4);
    d.Start();
    for (int i = 0; i < round % 7; ++i) d.Submit(jobs.Quick()).IgnoreError();
    if (round % 3 == 0) {
      ASSERT_TRUE(d.SetMaxWorkers(1 + round % 5).ok());
    }
    for (int i = 0; i < round % 5; ++i) d.Submit(jobs.Quick()).IgnoreError();
    d.Stop();
    int started = jobs.started();
    EXPECT_EQ(jobs.finished(), started);
  }
}

TEST(DispatcherTest, ConcurrentSubmittersAndResizes) {
  Jobs jobs;
  Dispatcher d(2);
  d.Start();
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (d.Submit(jobs.Quick()).ok()) ++accepted;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n : {3, 1, 4, 2}) {
      EXPECT_TRUE(d.SetMaxWorkers(n).ok());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(jobs.AwaitFinished(accepted.load()));
  d.Stop();
  EXPECT_EQ(jobs.finished(), accepted.load());
}

}  // namespace
}  // namespace tolvex::dispatcher
