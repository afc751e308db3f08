#include "plugins/tolvex/dispatcher/dispatcher.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/common/logger/log.h"

namespace tolvex::dispatcher {

Dispatcher::Dispatcher(int maxWorkers) : maxWorkers_(std::max(maxWorkers, 1)) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (started_) return;
  started_ = true;
  jobQueue_ = std::make_shared<base::Channel<Job>>(kMaxQueue);
  workerPool_ = std::make_shared<WorkerPool>(static_cast<size_t>(maxWorkers_));
  startWorkersAndLoop();
  active_ = true;
}

void Dispatcher::startWorkersAndLoop() {
  for (int id = 0; id < maxWorkers_; ++id) {
    auto worker = std::make_unique<Worker>(id, workerPool_);
    worker->Start();
    workers_.push_back(std::move(worker));
  }
  quit_ = std::make_shared<base::Channel<bool>>(0);
  loop_ = std::thread([this, pool = workerPool_, quit = quit_] { dispatch(pool, quit); });
}

absl::Status Dispatcher::Submit(Job job) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return absl::FailedPreconditionError(kNotActive);
  if (!jobQueue_->TrySend(std::move(job))) return absl::ResourceExhaustedError(kQueueFull);
  TDEBUG("job is queued in submission");
  return absl::OkStatus();
}

absl::Status Dispatcher::SetMaxWorkers(int n) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return absl::FailedPreconditionError(kNotActive);
  if (n < 1) return absl::InvalidArgumentError(absl::StrCat("invalid number of workers: ", n));

  // The loop takes its quit signal whenever it is not in the middle of a hand-over, and a
  // hand-over ends as soon as the (idle) worker takes the job.
  quit_->Send(true);
  loop_.join();

  maxWorkers_ = n;
  workerPool_ = std::make_shared<WorkerPool>(static_cast<size_t>(n));
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) (*it)->Stop();
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
  startWorkersAndLoop();
  return absl::OkStatus();
}

void Dispatcher::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return;
  active_ = false;
  for (auto& worker : workers_) worker->Stop();
  for (auto& worker : workers_) worker->Join();
  stopping_.Close();
  loop_.join();
  workers_.clear();
}

void Dispatcher::dispatch(std::shared_ptr<WorkerPool> pool,
                          std::shared_ptr<base::Channel<bool>> quit) {
  // The loop first waits for an idle worker and only then takes a job off the queue, so a job
  // never leaves the queue before a worker can take it: at most maxWorkers jobs run and at
  // most kMaxQueue wait, and the quit signal of a resize never catches the loop holding a job.
  std::optional<Job> pending;  // taken off the queue, but its worker quit before taking it
  auto finished = [&](int ready) {
    if (ready == 0 && quit->TryReceive()) return true;
    return ready == 1;
  };
  for (;;) {
    int ready = base::WaitAny(base::Clock::Real(), {quit.get(), &stopping_, pool.get()});
    if (finished(ready)) break;
    if (ready != 2) continue;
    std::optional<JobSlot> slot = pool->TryReceive();
    if (!slot) continue;

    std::optional<Job> job = std::move(pending);
    pending.reset();
    bool quitting = false;
    while (!job) {
      ready = base::WaitAny(base::Clock::Real(), {quit.get(), &stopping_, jobQueue_.get()});
      if (finished(ready)) {
        quitting = true;
        break;
      }
      if (ready != 2) continue;
      job = jobQueue_->TryReceive();
      if (job) TDEBUG(" Job pulled from queue in dispatch ");
    }
    if (quitting) break;
    if (!(*slot)->Send(*job)) {
      // The worker quit after posting its slot; offer the job to the next idle worker.
      pending = std::move(job);
      continue;
    }
    TDEBUG(" Job assigned to worker in dispatch ");
  }
  TDEBUG(" Quitting dispatcher ");
}

}  // namespace tolvex::dispatcher
