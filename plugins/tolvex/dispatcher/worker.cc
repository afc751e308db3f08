#include "plugins/tolvex/dispatcher/worker.h"

#include <utility>

#include "agent/common/logger/log.h"
#include "base/waitable.h"

namespace tolvex::dispatcher {

Worker::Worker(int id, std::shared_ptr<WorkerPool> workerPool)
    : workerPool_(std::move(workerPool)),
      jobChannel_(std::make_shared<base::Channel<Job>>(0)),
      quit_(0),
      id_(id) {}

Worker::~Worker() { Join(); }

void Worker::Start() {
  thread_ = std::thread([this] { loop(); });
}

void Worker::Stop() { quit_.Send(true); }

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::loop() {
  for (;;) {
    TDEBUG("worker {} pulling jobChannel from pool ", id_);
    // The pool has room for every worker's single slot, so this does not block.
    workerPool_->Send(jobChannel_);
    TDEBUG("worker {} pulled jobChannel from pool ", id_);
    bool quit = false;
    for (;;) {
      int ready = base::WaitAny(base::Clock::Real(), {&quit_, jobChannel_.get()});
      if (ready == 0 && quit_.TryReceive()) {
        quit = true;
        break;
      }
      if (ready == 1) {
        if (std::optional<Job> job = jobChannel_->TryReceive()) {
          job->Run();
          break;
        }
      }
    }
    if (!quit) continue;
    // A job being handed over at the moment the quit signal came is still run.
    if (std::optional<Job> job = jobChannel_->TryReceive()) {
      job->Run();
    } else {
      TDEBUG("worker {} quitting ", id_);
    }
    // The slot may still sit in the pool; closing it makes a later hand-over fail instead of
    // waiting for ever for this worker.
    jobChannel_->Close();
    quit_.Close();
    return;
  }
}

}  // namespace tolvex::dispatcher
