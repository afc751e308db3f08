// The cron-style scheduler: runs jobs on constant-delay schedules that fall on whole seconds,
// each run on a thread of its own. Every entry is wrapped, outermost first, in a skip layer (a
// run that comes due while the entry's previous run is still going is skipped) and a recover
// layer (an exception escaping the job is logged as
//   panic, error=<text>, stack=...
//   <at most 64 KiB of stack trace>
// and the entry stays scheduled). The scheduler logs nothing but such errors.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "agent/common/scheduler/job.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/waitable.h"

namespace tolvex::scheduler {

// Runs every `delay`, rounded down to whole seconds (at least one second): the next run after
// time t is t + delay with the fraction of t's second removed.
class ConstantDelaySchedule {
 public:
  explicit ConstantDelaySchedule(base::Duration delay);
  base::TimePoint Next(base::TimePoint t) const;
  base::Duration Delay() const { return delay_; }

 private:
  base::Duration delay_;
};

// A constant-delay schedule of `delay`.
ConstantDelaySchedule Every(base::Duration delay);

class CronScheduler {
 public:
  using EntryID = int;

  explicit CronScheduler(base::Clock& clock);
  // Stops the scheduler and then waits for the runs still in progress, so that no job outlives
  // the scheduler that started it.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Adds `job` on `schedule`, wrapped in the skip and recover layers. An entry added while the
  // scheduler runs is first due one delay from now.
  EntryID Schedule(ConstantDelaySchedule schedule, std::shared_ptr<CronJob> job);
  // Starts the scheduling thread; every entry is first due one delay from now. Does nothing
  // when already started.
  void Start();
  // Prevents new runs and returns without waiting for runs in progress. Start may follow.
  void Stop();
  // When the entry runs next, in wall time as it was when the run was scheduled (the wait
  // itself follows the monotonic time); unset while the scheduler is stopped or for an unknown
  // entry.
  std::optional<base::TimePoint> NextRun(EntryID id);

 private:
  struct Entry {
    ConstantDelaySchedule schedule;
    std::shared_ptr<CronJob> job;
    // The next run, as shown (wall time), and when it is due (monotonic time).
    std::optional<base::TimePoint> next;
    base::MonoTime due;
    // The skip layer's mark: set while a run of this entry is going.
    std::shared_ptr<std::atomic<bool>> running;
  };
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  friend EntryID RunOnceAndSchedule(CronScheduler& scheduler, ConstantDelaySchedule schedule,
                                    std::shared_ptr<CronJob> job);

  void loop(const std::shared_ptr<base::Signal>& stop);
  // The skip layer: starts a run of `entry` unless its previous run is still going.
  void launch(Entry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs `fn` on a thread that the scheduler joins when the thread has finished, or at the
  // latest in the destructor.
  void spawn(std::function<void()> fn);
  void spawnLocked(std::function<void()> fn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void reapLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sets the entry's next run from one reading of both times.
  static void scheduleNext(Entry& entry, base::TimePoint wall, base::MonoTime mono);

  base::Clock& clock_;
  // Serialises Start and Stop, so a new scheduling thread starts only after the old one ended.
  std::mutex lifecycle_;
  // Wakes the scheduling thread when entries are added; extra wake-ups collapse.
  base::Channel<bool> changed_{1};

  std::mutex mu_;
  std::map<EntryID, Entry> entries_ ABSL_GUARDED_BY(mu_);
  EntryID nextID_ ABSL_GUARDED_BY(mu_) = 1;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<base::Signal> stop_ ABSL_GUARDED_BY(mu_);
  std::thread loop_ ABSL_GUARDED_BY(mu_);
  std::vector<RunThread> runs_ ABSL_GUARDED_BY(mu_);
};

// A new, not yet started cron-style scheduler on `clock`.
std::unique_ptr<CronScheduler> NewScheduler(base::Clock& clock);

// Adds `job` to `scheduler` on `schedule` and starts one run of it at once on a thread of its
// own, outside the skip and recover layers (it may overlap the first scheduled runs) but
// guarded by its own handler, which logs "error in running a job, ignoring, it will be rerun by
// cron <error>" and writes the stack to standard error. Does not start the scheduler.
CronScheduler::EntryID RunOnceAndSchedule(CronScheduler& scheduler, ConstantDelaySchedule schedule,
                                          std::shared_ptr<CronJob> job);

}  // namespace tolvex::scheduler
