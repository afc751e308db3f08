// The bounded worker pool on which commands run: at most maxWorkers jobs run at once, at most
// 20 more wait in a queue, and a submission beyond that is refused at once instead of blocking
// the caller. The number of workers can be changed while jobs run.
//
// Thread-safe. Submit, SetMaxWorkers and Stop hold one lock for their whole run, and a resize
// or a stop waits for the running jobs, so a job must not call these on its own dispatcher.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "base/channel.h"
#include "base/waitable.h"
#include "plugins/tolvex/dispatcher/worker.h"

namespace tolvex::dispatcher {

inline constexpr char kNotActive[] = "dispatcher is not active";
inline constexpr char kQueueFull[] = "job queue is full, skipping submission";

class Dispatcher {
 public:
  static constexpr int kMaxQueue = 20;

  // An inactive dispatcher of `maxWorkers` workers (at least 1).
  explicit Dispatcher(int maxWorkers);
  // Stops the dispatcher (waiting for running jobs).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Builds the pool, the queue and the workers and starts dispatching. Only the first call
  // does anything; there is no restart after Stop.
  void Start();
  // Queues `job` without waiting for a worker or for room: FailedPrecondition "dispatcher is
  // not active" when not started or stopped, ResourceExhausted "job queue is full, skipping
  // submission" when 20 jobs already wait.
  absl::Status Submit(Job job);
  // Replaces all workers by `n` new ones, after the running jobs end; queued jobs stay queued
  // and are served by the new workers. FailedPrecondition "dispatcher is not active" when not
  // active; InvalidArgument when `n` is below 1.
  absl::Status SetMaxWorkers(int n);
  // Stops the workers, each after its running job ends, and the dispatch loop. Jobs still
  // queued are never run. Does nothing when not active.
  void Stop();

 private:
  // Hands queued jobs to idle workers until `quit` is taken or `stopping_` closes.
  void dispatch(std::shared_ptr<WorkerPool> pool, std::shared_ptr<base::Channel<bool>> quit);
  // Creates and starts maxWorkers_ workers on workerPool_, and a dispatch loop.
  void startWorkersAndLoop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  std::mutex lock_;  // serialises Start, Submit, SetMaxWorkers and Stop
  int maxWorkers_ ABSL_GUARDED_BY(lock_);
  std::vector<std::unique_ptr<Worker>> workers_ ABSL_GUARDED_BY(lock_);
  std::shared_ptr<WorkerPool> workerPool_ ABSL_GUARDED_BY(lock_);
  // Set by Start, then constant; the channel itself is thread-safe.
  std::shared_ptr<base::Channel<Job>> jobQueue_;
  // The running loop's quit signal, a rendezvous.
  std::shared_ptr<base::Channel<bool>> quit_ ABSL_GUARDED_BY(lock_);
  std::thread loop_ ABSL_GUARDED_BY(lock_);
  // Closed by Stop once every worker has quit: releases the dispatch loop from waiting for a
  // worker that will never come and drops the job it holds.
  base::Signal stopping_;
  bool active_ ABSL_GUARDED_BY(lock_) = false;
  bool started_ ABSL_GUARDED_BY(lock_) = false;
};

}  // namespace tolvex::dispatcher
