// The command scheduler: turns the waiting queue of the local store into work for the worker
// pool, and owns the two in-memory caches that tie the intake to running commands (the state
// cache of commands handed out and the cancel cache of running processes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "agent/common/ring/ring.h"
#include "agent/common/scheduler/job.h"
#include "base/clock.h"
#include "plugins/tolvex/execution.h"
#include "plugins/tolvex/intake_deps.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::plugin {

// Default number of queue entries read per assignment pass (fast polling raises it).
inline constexpr int kDefaultBatchSize = 5;
// A command whose script was started more often than this without finishing is failed (and
// reported) instead of being started again: at most kMaxRuns + 1 starts.
inline constexpr int kMaxRuns = 3;
// A command taken by a worker more often than this without its script ever being started
// (for example because fetching its content ends the agent every time) is failed and
// reported. Restarts of the agent before the first start cost a take each, so the bound is
// far above what restarts alone use up.
inline constexpr int kMaxPicks = 50;
// How long the scheduler waits before it tries again a command that the store refused to
// record (a full disk, a locked database).
inline constexpr base::Duration kStoreRetryInterval = std::chrono::seconds(10);

// The scheduler is the cancel registry of the commands it hands to `execute`.
class CmdSchedulerJob final : public scheduler::CronJob,
                              public CancelRegistry,
                              public std::enable_shared_from_this<CmdSchedulerJob> {
 public:
  // Use newCmdScheduler.
  CmdSchedulerJob(std::shared_ptr<IntakeDeps> deps, CommandExecution execute);
  ~CmdSchedulerJob() override;

  // The scheduler's loop: waits for a wake-up signal and makes an assignment pass for each,
  // until the stop signal closes ("stopping cmd scheduler"). Several loops may wait at once
  // (the cron-style scheduler starts one every 60 seconds while the last still runs); each
  // signal is taken by one of them and their passes never overlap. The first loop first
  // recovers what a restart left behind (recover). After the store refused a write, a pass
  // also comes on the loop's next tick (every kStoreRetryInterval) without a signal.
  void Run() override;

  // Queues the commands that were acknowledged (or whose acknowledgement was attempted, or
  // that the service listed as acknowledged) but never queued, because the agent ended between
  // the acknowledgement and the queueing: the service may never list them again.
  void recover();

  // Puts a wake-up signal into the ring (at most 3 stay pending; more push out the oldest).
  void SignalWork();
  // Asks for recover() to run again before a later pass (a command could not be queued).
  void requestRecovery() {
    recoverPending_ = true;
    retryPending_ = true;
  }

  // One assignment pass over the first batchSize() queue entries (assignJobs).
  void assignJobs();

  // --- cancel cache: command id -> cancel function of its running process ---
  void putCancel(const std::string& commandId, std::function<void()> cancel) override;
  std::function<void()> takeCancel(const std::string& commandId) override;

  // --- state cache: commands handed to a worker and not yet done ---
  size_t stateCacheSize() const;
  std::optional<store::CommandHeader> stateCacheGet(const std::string& commandId) const;

  // Queue entries read per pass; fast polling changes it from another thread.
  int batchSize() const { return batchSize_.load(); }
  void setBatchSize(int n) { batchSize_.store(n); }

  // Wake-up signals given so far (each one is a pass unless more than 3 are pending).
  uint64_t wakeUpsGiven() const { return wakeUps_.load(); }

 private:
  // What a queued command needs next.
  enum class Next { kNothing, kRun, kResendReport, kFailUnfinished };
  static Next decide(const std::optional<store::CommandHeader>& header);

  // Reads a batch; entries that do not decode are set aside first.
  absl::StatusOr<std::vector<store::CommandHeader>> readBatch();
  void assignJob(const store::CommandHeader& entry);
  // True when the entry's command is already handed out (and its stray entry is removed).
  bool dedupeCheck(const store::CommandHeader& entry);
  // Whether the command needs a worker (run it, resend its report, fail it). In dev mode,
  // finished and over-run commands are made done here, unreported. `entrySeq` is the queue
  // entry the header was reached through.
  bool needScheduling(const std::optional<store::CommandHeader>& header, uint64_t entrySeq);
  absl::Status dispatchCommand(const store::CommandHeader& header, uint64_t entrySeq);
  void processCommand(const store::CommandHeader& header, uint64_t entrySeq);
  void runCommand(const store::CommandHeader& header);
  // The command stays queued; a later pass takes it again.
  void retryLater(const store::CommandHeader& header);
  // Fails a command that is not to be started again, reporting `reason`.
  void failCommand(const store::CommandHeader& current, const std::string& reason,
                   uint64_t entrySeq);
  // After a stored final state: done, unless its report is still to reach the service.
  void finish(const store::CommandHeader& header, const ExecutionOutcome& outcome,
              uint64_t entrySeq);
  // Stores `state` (and `change`, applied in the same read-modify-write) and caches the
  // stored header; a final state makes the command done (removing also queue entry
  // `extraSeq`). Returns the storing error.
  // With `doneOnlyIfStored`, a final state that could not be stored leaves the command queued
  // and handed out (so that only a restart brings it back) instead of making it done.
  absl::Status markJobState(store::CommandHeader& header, store::CommandState state,
                            const std::function<void(store::CommandHeader&)>& change = nullptr,
                            uint64_t extraSeq = 0, bool doneOnlyIfStored = false);
  // Removes a finished command from the queue and the state cache; an emptied state cache
  // wakes the scheduler for the next batch. `extraSeq` is a further queue entry to remove.
  void markAsDone(const store::CommandHeader& header, uint64_t extraSeq = 0);

  void statePut(const store::CommandHeader& header);
  // Removes the entry; returns (whether it was there, entries left).
  std::pair<bool, size_t> stateRemove(const std::string& commandId);
  // Takes a command off the handed-out set without it being done (nothing left to do for it
  // in this pass), and asks for the next batch when it was the last one out.
  void handBack(const std::string& commandId);

  const std::shared_ptr<IntakeDeps> deps_;
  const CommandExecution execute_;
  std::unique_ptr<ring::RingChannel<int>> ring_;  // set at construction; thread-safe
  std::once_flag recovered_;
  // Set when the store refused a write that a later pass must repeat.
  std::atomic<bool> retryPending_{false};
  std::atomic<bool> recoverPending_{false};

  std::mutex lock_;  // serialises assignment passes; never taken by workers
  std::atomic<int> batchSize_{kDefaultBatchSize};
  std::atomic<uint64_t> wakeUps_{0};

  mutable std::mutex stateMu_;  // held for one lookup, insertion, removal or count only
  std::map<std::string, store::CommandHeader> stateCache_ ABSL_GUARDED_BY(stateMu_);
  mutable std::mutex cancelMu_;  // held for one lookup, insertion or removal only
  std::map<std::string, std::function<void()>> cancelCache_ ABSL_GUARDED_BY(cancelMu_);
};

// The command scheduler of the agent, with empty caches and one wake-up signal pending, so
// that its first pass happens as soon as it runs. Workers hand each command to `execute`
// (not empty).
std::shared_ptr<CmdSchedulerJob> newCmdScheduler(std::shared_ptr<IntakeDeps> deps,
                                                 CommandExecution execute);

}  // namespace tolvex::plugin
