// The jobs that the schedulers run.
#pragma once

#include <string>

#include "base/channel.h"
#include "base/clock.h"

namespace tolvex::scheduler {

// A job of the simple scheduler. The scheduler calls these from its own thread only, except
// that Signal()'s channel may be fed from any thread.
class Job {
 public:
  virtual ~Job() = default;
  // Shortest wait between the end of one run and the start of the next.
  virtual base::Duration MinInterCommandGap() = 0;
  // Time from the start of one run to the start of the next; read after each run.
  virtual base::Duration Period() = 0;
  // One run of the job.
  virtual void Run() = 0;
  // Where a new period is posted while the scheduler waits; the same channel on every call.
  virtual base::Channel<base::Duration>* Signal() = 0;
  // The job's name for messages.
  virtual std::string String() = 0;
};

// A job of the cron-style scheduler.
class CronJob {
 public:
  virtual ~CronJob() = default;
  virtual void Run() = 0;
};

}  // namespace tolvex::scheduler
