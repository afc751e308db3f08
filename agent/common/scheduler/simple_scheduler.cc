#include "agent/common/scheduler/simple_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "base/format.h"

namespace tolvex::scheduler {
namespace {

// Periods and elapsed times are measured on the clock's monotonic time, so that a change of the
// system time neither stretches nor cuts short a period.

// One run; returns the wait until the next one.
base::Duration runJob(Job& job, base::Clock& clock) {
  const base::MonoTime start = clock.MonoNow();
  try {
    job.Run();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    TLOG("error in running a job, ignoring, it will be rerun by SimpleScheduler {}",
         control::ErrorText(error));
    std::fputs(control::StackTraceOf(error).c_str(), stderr);
    return base::Duration::zero();
  }
  base::Duration wait = job.Period() - (clock.MonoNow() - start);
  base::Duration gap = job.MinInterCommandGap();
  if (wait < gap) wait = gap;
  TLOG("SimpleScheduler scheduling to run {} after {}\n", job.String(),
       base::FormatGoDuration(wait));
  return wait;
}

void loop(const std::shared_ptr<base::Signal>& quit, const std::shared_ptr<Job>& job,
          base::Clock& clock, const std::shared_ptr<base::Signal>& done) {
  base::Channel<base::Duration>* periods = job->Signal();
  base::Duration wait = runJob(*job, clock);
  for (;;) {
    const base::MonoTime noted = clock.MonoNow();
    int ready = base::WaitAny(clock, {quit.get(), periods}, base::AddSaturating(noted, wait));
    if (ready == 0) {
      TLOG("Stopping SimpleScheduler on receiving quit signal\n");
      done->Close();
      return;
    }
    if (ready == -1) {
      wait = runJob(*job, clock);
      continue;
    }
    std::optional<base::Duration> period = periods->TryReceive();
    if (!period) {
      // A closed channel stays ready; stop listening to it rather than spin.
      if (periods->Drained()) periods = nullptr;
      wait = std::max(base::Duration::zero(), wait - (clock.MonoNow() - noted));
      continue;
    }
    base::Duration elapsed = clock.MonoNow() - noted;
    if (elapsed >= *period) {
      wait = runJob(*job, clock);
    } else {
      wait = *period - elapsed;
    }
  }
}

}  // namespace

std::shared_ptr<base::Signal> SimpleScheduler(std::shared_ptr<base::Signal> quit,
                                              std::shared_ptr<Job> job, base::Clock& clock) {
  auto done = std::make_shared<base::Signal>();
  // Detached: the thread owns what it uses (quit, job, done) and ends only through `quit`; the
  // caller learns of its end through `done`.
  std::thread([quit = std::move(quit), job = std::move(job), &clock, done] {
    loop(quit, job, clock, done);
  }).detach();
  return done;
}

}  // namespace tolvex::scheduler
