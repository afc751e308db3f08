// One worker of the dispatcher's pool: a thread that offers its job slot to the pool whenever it
// is idle and runs the jobs handed to it there, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/channel.h"

namespace tolvex::dispatcher {

// One unit of work. Whatever the job needs it carries with it. Jobs report their failures
// through their own results and logs; an exception escaping Run ends the process.
struct Job {
  std::function<void()> Run;
};

// A worker's job slot: a rendezvous, so a hand-over completes only when the worker takes the
// job. A worker closes its slot when it quits, which makes any hand-over to it fail at once.
using JobSlot = std::shared_ptr<base::Channel<Job>>;
// Where idle workers post their slots.
using WorkerPool = base::Channel<JobSlot>;

class Worker {
 public:
  // `workerPool` is the dispatcher's pool at the time the worker is made.
  Worker(int id, std::shared_ptr<WorkerPool> workerPool);
  // Joins the thread; the worker must have been stopped.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker's loop on a thread of its own.
  void Start();
  // Posts the quit signal and waits until the worker takes it; a worker that is running a job
  // takes it only after the job ends.
  void Stop();
  // Waits for the worker's thread to end (after Stop).
  void Join();

  int id() const { return id_; }

 private:
  void loop();

  const std::shared_ptr<WorkerPool> workerPool_;
  const JobSlot jobChannel_;  // thread-safe
  base::Channel<bool> quit_;  // rendezvous; thread-safe
  const int id_;
  std::thread thread_;  // owned by the thread that calls Start/Join
};

}  // namespace tolvex::dispatcher
