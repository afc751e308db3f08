// The simple scheduler runs one job in a loop on a thread of its own: run, wait for the job's
// period, run again. The job can shorten or lengthen a wait in progress by posting a new period
// on its Signal() channel, and the caller's quit signal ends the loop.
#pragma once

#include <memory>

#include "agent/common/scheduler/job.h"
#include "base/clock.h"
#include "base/waitable.h"

namespace tolvex::scheduler {

// Starts the loop for `job` and returns at once with a signal that is closed when the loop's
// thread ends, which happens once `quit` is closed (checked only while waiting, so a run in
// progress completes first). An exception escaping Run is logged, its stack written to standard
// error, and the job runs again at once. Periods follow `clock`'s monotonic time. `clock` must
// outlive the loop, until the returned signal is closed.
std::shared_ptr<base::Signal> SimpleScheduler(std::shared_ptr<base::Signal> quit,
                                              std::shared_ptr<Job> job, base::Clock& clock);

}  // namespace tolvex::scheduler
