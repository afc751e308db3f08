/*
 * Runs registered jobs on whole-second constant-delay schedules. Schedule adds entries to entries_
 * under mu_; Start gives each entry its next wall time and monotonic due time and starts the loop
 * thread, which sleeps until the earliest due time, a stop signal or a wake-up on changed_. Each
 * due entry passes the skip layer in launch and runs on its own thread under the recover layer.
 * Run threads are kept in runs_ with a finished flag, reaped as they end and joined by the
 * destructor. Lock order is lifecycle_ before mu_.
 */
#include "agent/common/scheduler/cron.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"

namespace tolvex::scheduler {
namespace {

// Cap on the stack trace text in a panic log line.
constexpr size_t kMaxStackBytes = size_t{64} * 1024;
constexpr base::Duration kSecond = std::chrono::seconds(1);

// The recover layer.
void runRecovered(CronJob& job) {
  try {
    job.Run();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    std::string stack = control::StackTraceOf(error);
    if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
    TLOG("panic, error={}, stack=...\n{}", control::ErrorText(error), stack);
  }
}

}  // namespace

// Rounds down to whole seconds with a floor of one second: 2500 ms becomes 2 s, and 200 ms becomes
// 0 and then 1 s.
ConstantDelaySchedule::ConstantDelaySchedule(base::Duration delay)
    : delay_(std::max(kSecond, delay - delay % kSecond)) {}

base::TimePoint ConstantDelaySchedule::Next(base::TimePoint t) const {
  // The % keeps the dividend's sign, so times before the epoch give a negative fraction that is
  // shifted into [0, 1 s). For t = 1000.4 s and a 2 s delay the next run is 1002 s.
  base::Duration fraction = t.time_since_epoch() % kSecond;
  if (fraction < base::Duration::zero()) fraction += kSecond;
  return t + delay_ - fraction;
}

ConstantDelaySchedule Every(base::Duration delay) { return ConstantDelaySchedule(delay); }

CronScheduler::CronScheduler(base::Clock& clock) : clock_(clock) {}

// Stop comes first so the loop can launch no more runs. The threads are then moved out and joined
// without mu_, because a join can last as long as a job.
CronScheduler::~CronScheduler() {
  Stop();
  std::vector<RunThread> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs = std::move(runs_);
  }
  for (RunThread& run : runs) run.thread.join();
}

CronScheduler::EntryID CronScheduler::Schedule(ConstantDelaySchedule schedule,
                                               std::shared_ptr<CronJob> job) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryID id = nextID_++;
  // Until scheduleNext runs, next is unset and due is the maximum, so the loop neither launches
  // the entry nor wakes for it.
  Entry entry{schedule, std::move(job), std::nullopt, base::MonoTime::max(),
              std::make_shared<std::atomic<bool>>(false)};
  if (running_) scheduleNext(entry, clock_.Now(), clock_.MonoNow());
  entries_.emplace(id, std::move(entry));
  // changed_ holds one item, so a failed TrySend means a wake-up is already pending and the loop
  // will recompute its deadline anyway.
  changed_.TrySend(true);
  return id;
}

void CronScheduler::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  running_ = true;
  const base::TimePoint wall = clock_.Now();
  const base::MonoTime mono = clock_.MonoNow();
  for (auto& [id, entry] : entries_) scheduleNext(entry, wall, mono);
  // Each start gets a fresh signal, so a signal closed by an earlier Stop never ends the new loop.
  stop_ = std::make_shared<base::Signal>();
  loop_ = std::thread([this, stop = stop_] { loop(stop); });
}

void CronScheduler::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  std::shared_ptr<base::Signal> stop;
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    // Clearing next makes NextRun return nothing and keeps a loop that is already past its wait
    // from launching.
    for (auto& [id, entry] : entries_) entry.next.reset();
    // Close and join happen outside mu_, because the loop takes mu_ after each wake and joining
    // under it could deadlock.
    stop = std::move(stop_);
    loop = std::move(loop_);
  }
  // The scheduling thread never runs a job itself, so this join is short.
  stop->Close();
  loop.join();
}

void CronScheduler::scheduleNext(Entry& entry, base::TimePoint wall, base::MonoTime mono) {
  // The schedule falls on whole seconds of the wall time; the wait until then is measured on
  // the monotonic time, so a later step of the system time does not move the run.
  entry.next = entry.schedule.Next(wall);
  // For example, wall 1700000000.25 s gives next 1700000060 s, so the entry is due 59.75 s after
  // the current monotonic reading.
  entry.due = base::AddSaturating(mono, *entry.next - wall);
}

std::optional<base::TimePoint> CronScheduler::NextRun(EntryID id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

void CronScheduler::loop(const std::shared_ptr<base::Signal>& stop) {
  for (;;) {
    // With no scheduled entry the deadline stays at the maximum, so only stop or changed_ can wake
    // the loop.
    base::MonoTime earliest = base::MonoTime::max();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, entry] : entries_) {
        if (entry.next) earliest = std::min(earliest, entry.due);
      }
    }
    int ready = base::WaitAny(clock_, {stop.get(), &changed_}, earliest);
    // Index 0 is the stop signal and 1 is changed_. Any other result means the deadline passed.
    if (ready == 0) return;
    if (ready == 1) {
      changed_.TryReceive();
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have closed the signal while this thread waited for mu_.
    if (stop->IsClosed()) return;
    // All due entries are rescheduled from one reading of both clocks.
    const base::TimePoint wall = clock_.Now();
    const base::MonoTime mono = clock_.MonoNow();
    for (auto& [id, entry] : entries_) {
      if (!entry.next || entry.due > mono) continue;
      launch(entry);
      // The next run counts from now, not from the missed due time, so a late wake causes no
      // catch-up runs.
      scheduleNext(entry, wall, mono);
    }
    reapLocked();
  }
}

void CronScheduler::launch(Entry& entry) {
  // A run still going: skip this one. The skip is an informational event, which this
  // scheduler's error-only logging leaves out.
  if (entry.running->exchange(true)) return;
  // The closure holds shared pointers to the job and the mark, not to the entry.
  spawnLocked([job = entry.job, running = entry.running] {
    runRecovered(*job);
    running->store(false);
  });
}

void CronScheduler::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  spawnLocked(std::move(fn));
}

void CronScheduler::spawnLocked(std::function<void()> fn) {
  reapLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // finished is set only after fn returns, so reapLocked joins only threads that are exiting.
  std::thread thread([fn = std::move(fn), finished] {
    fn();
    finished->store(true);
  });
  runs_.push_back(RunThread{std::move(thread), std::move(finished)});
}

void CronScheduler::reapLocked() {
  // A finished thread is only returning, and run threads never take mu_, so these joins are
  // short and cannot deadlock.
  auto done = std::partition(runs_.begin(), runs_.end(),
                             [](const RunThread& run) { return !run.finished->load(); });
  for (auto it = done; it != runs_.end(); ++it) it->thread.join();
  runs_.erase(done, runs_.end());
}

std::unique_ptr<CronScheduler> NewScheduler(base::Clock& clock) {
  return std::make_unique<CronScheduler>(clock);
}

CronScheduler::EntryID RunOnceAndSchedule(CronScheduler& scheduler, ConstantDelaySchedule schedule,
                                          std::shared_ptr<CronJob> job) {
  CronScheduler::EntryID id = scheduler.Schedule(schedule, job);
  // The thread goes through spawn, so the destructor joins it. It never touches the running mark,
  // so it can overlap a scheduled run.
  scheduler.spawn([job = std::move(job)] {
    try {
      job->Run();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      TLOG("error in running a job, ignoring, it will be rerun by cron {}",
           control::ErrorText(error));
      // The stack goes to standard error in full, without the 64 KiB cap of the recover layer.
      std::fputs(control::StackTraceOf(error).c_str(), stderr);
    }
  });
  return id;
}

}  // namespace tolvex::scheduler
