#include "plugins/tolvex/cmdscheduler.h"

#include <utility>
#include <vector>

#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "plugins/tolvex/cmdproto/text.h"

namespace tolvex::plugin {
namespace {

using store::CommandHeader;
using store::CommandState;

std::string StateName(CommandState state) { return cmdproto::CommandStateName(state); }

std::string HeaderText(const std::optional<CommandHeader>& header) {
  return header ? cmdproto::CompactText(*header) : std::string("<nil>");
}

absl::Status StoreNotOpen() {
  return absl::FailedPreconditionError("local command store is not open");
}

}  // namespace

CmdSchedulerJob::CmdSchedulerJob(std::shared_ptr<IntakeDeps> deps, CommandExecution execute)
    : deps_(std::move(deps)), execute_(std::move(execute)), ring_(ring::NewRingChannel<int>(3)) {}

CmdSchedulerJob::~CmdSchedulerJob() { ring_->Close(); }

std::shared_ptr<CmdSchedulerJob> newCmdScheduler(std::shared_ptr<IntakeDeps> deps,
                                                 CommandExecution execute) {
  auto scheduler = std::make_shared<CmdSchedulerJob>(std::move(deps), std::move(execute));
  // The first pass happens as soon as the scheduler runs.
  scheduler->SignalWork();
  return scheduler;
}

void CmdSchedulerJob::SignalWork() {
  wakeUps_.fetch_add(1);
  ring_->In().Send(1);
}

void CmdSchedulerJob::Run() {
  const std::shared_ptr<base::Signal> stopping = deps_->stopping();
  base::Clock& clock = deps_->clock();
  base::Channel<int>& signals = ring_->Out();
  while (true) {
    base::WaitAny(clock, {stopping.get(), &signals});
    // Stop wins when both are ready: a pass started now could hand out work that the stopping
    // dispatcher would never run.
    if (stopping->IsClosed()) {
      TLOG("stopping cmd scheduler");
      return;
    }
    if (signals.TryReceive()) {
      TLOG("received signal for checking work");
      assignJobs();
    } else if (signals.Drained()) {
      return;  // the ring is closed: the scheduler is being destroyed
    }
    // Otherwise another loop took the signal first; wait again.
  }
}

void CmdSchedulerJob::assignJobs() {
  std::lock_guard<std::mutex> pass(lock_);
  TLOG("checking work");
  store::CmdStore* store = deps_->commandStore();
  absl::StatusOr<std::vector<CommandHeader>> batch =
      store != nullptr ? store->CommandWaitingGetBatch(batchSize()) : StoreNotOpen();
  if (!batch.ok()) {
    TLOG("failed to query waiting commands");
    return;
  }
  TLOG("count of waiting headers size {}", batch->size());
  for (const CommandHeader& entry : *batch) assignJob(entry);
  TLOG("command state size is {}", stateCacheSize());
}

void CmdSchedulerJob::assignJob(const CommandHeader& entry) {
  if (dedupeCheck(entry)) return;

  // The queue entry is a snapshot taken when the command was queued.
  store::CmdStore* store = deps_->commandStore();
  absl::StatusOr<std::optional<CommandHeader>> current =
      store != nullptr ? store->CommandGet(entry.commandid()) : StoreNotOpen();
  if (!current.ok()) {
    TLOG("failed to get state for seq:{}, id:{}", entry.autosequenceid(), entry.commandid());
    return;
  }
  if (!needScheduling(*current, static_cast<uint64_t>(entry.autosequenceid()))) {
    TLOG("do not need scheduling {}", HeaderText(*current));
    return;
  }
  statePut(**current);
  if (absl::Status err = dispatchCommand(**current); !err.ok()) {
    // The command stays handed out until the plugin restarts. With at most 15 commands handed
    // out and not done (the largest batch size), a queue of 20 is never full.
    TLOG("failed to dispatch command to worker");
  }
}

bool CmdSchedulerJob::dedupeCheck(const CommandHeader& entry) {
  std::optional<CommandHeader> existing = stateCacheGet(entry.commandid());
  if (!existing) return false;
  if (existing->autosequenceid() != entry.autosequenceid()) {
    TLOG("duplicate entry found, removing it");
    TLOG("existingHeader id:{}, seq:{}", existing->commandid(), existing->autosequenceid());
    TLOG("removing id:{}, seq:{}", entry.commandid(), entry.autosequenceid());
    store::CmdStore* store = deps_->commandStore();
    absl::Status err =
        store != nullptr
            ? store->CommandWaitingDelete(static_cast<uint64_t>(entry.autosequenceid()))
            : StoreNotOpen();
    if (!err.ok()) {
      TLOG("failed to delete in progress seq:{}, id:{}", entry.autosequenceid(), entry.commandid());
    }
  }
  TLOG("deduped command {}", entry.commandid());
  return true;
}

bool CmdSchedulerJob::needScheduling(const std::optional<CommandHeader>& header,
                                     uint64_t entrySeq) {
  if (!header) return false;
  if (header->countruns() > kMaxRuns) {
    CommandHeader failed = *header;
    markJobState(failed, CommandState::FAILED, nullptr, entrySeq).IgnoreError();  // logged there
    return false;
  }
  if (cmdproto::IsTerminal(header->commandstate())) {
    markAsDone(*header, entrySeq);
    return false;
  }
  return true;
}

absl::Status CmdSchedulerJob::dispatchCommand(const CommandHeader& header) {
  std::shared_ptr<CmdSchedulerJob> self = shared_from_this();
  if (deps_->flags().dev) {
    return deps_->submitJob({[header] {
      TLOG("simulating executing command id:{}, seq:{}", header.commandid(),
           header.autosequenceid());
    }});
  }
  return deps_->submitJob({[self, header] {
    // A worker must never see an exception: it would end the process.
    try {
      self->processCommand(header);
    } catch (...) {
      control::LogCurrentError("fatal error in processing command " + header.commandid());
    }
  }});
}

void CmdSchedulerJob::processCommand(const CommandHeader& handedOut) {
  store::CmdStore* store = deps_->commandStore();
  absl::StatusOr<std::optional<CommandHeader>> current =
      store != nullptr ? store->CommandGet(handedOut.commandid()) : StoreNotOpen();
  if (!current.ok()) {
    TLOG("failed to get state for seq:{}, id:{}", handedOut.autosequenceid(),
         handedOut.commandid());
    return;
  }
  if (!needScheduling(*current, 0)) return;
  CommandHeader header = **current;

  // countRuns counts every start, also those cut short by a restart.
  if (!markJobState(header, CommandState::IN_PROGRESS, [](CommandHeader& h) {
         h.set_countruns(h.countruns() + 1);
       }).ok()) {
    return;
  }

  ExecutionOutcome outcome = execute_(*this, header);
  if (!outcome.reportError.ok()) TLOG("failed to update command execution status");
  if (!cmdproto::IsTerminal(outcome.state)) {
    // A state that is not final would leave the command handed out for ever.
    TLOG("command {} ended with state {} that is not final, recording it as FAILED",
         header.commandid(), StateName(outcome.state));
    outcome.state = CommandState::FAILED;
  }
  if (!markJobState(header, outcome.state).ok()) {
    TLOG("failed to save command: {}, execution state: {}", header.commandid(),
         StateName(outcome.state));
  }
}

absl::Status CmdSchedulerJob::markJobState(CommandHeader& header, CommandState state,
                                           const std::function<void(CommandHeader&)>& change,
                                           uint64_t extraSeq) {
  auto apply = [&](CommandHeader& h) {
    if (change) change(h);
    h.set_commandstate(state);
  };
  store::CmdStore* store = deps_->commandStore();
  // One read-modify-write, so a change that the poll handlers made to the header meanwhile
  // (a cancellation, acknowledgement counters) is kept.
  auto update = [&](CommandHeader& h) {
    apply(h);
    return absl::OkStatus();
  };
  absl::StatusOr<CommandHeader> stored =
      store != nullptr ? store->UpdateHeader(header.commandid(), update) : StoreNotOpen();
  if (stored.ok()) {
    header = *std::move(stored);
  } else {
    apply(header);
    store::SetTimestamp(header.mutable_timeupdated(), deps_->clock().Now());
  }
  const bool final = cmdproto::IsTerminal(state);
  // A final state leaves the cache at once (markAsDone); putting it there first would only
  // make a command that was never handed out look as if it had been.
  if (!final) statePut(header);
  if (!stored.ok()) TLOG("failed to mark command as {}", StateName(state));
  if (final) markAsDone(header, extraSeq);
  return stored.status();
}

void CmdSchedulerJob::markAsDone(const CommandHeader& header, uint64_t extraSeq) {
  TLOG("marking command: {}, state: {} as done", header.commandid(),
       StateName(header.commandstate()));
  store::CmdStore* store = deps_->commandStore();
  std::vector<uint64_t> seqs{static_cast<uint64_t>(header.autosequenceid())};
  // A stray second entry of the same command would otherwise come back on every pass.
  if (extraSeq != 0 && extraSeq != seqs.front()) seqs.push_back(extraSeq);
  bool deleted = false;
  for (uint64_t seq : seqs) {
    absl::Status err = store != nullptr ? store->CommandWaitingDelete(seq) : StoreNotOpen();
    if (err.ok()) {
      deleted = true;
    } else {
      TLOG("failed to clear waiting command {}", base::ErrorText(err));
    }
  }
  auto [removed, left] = stateRemove(header.commandid());
  TLOG("command state size is {}", left);
  // The next batch of the queue is read once nothing is handed out. A command that was not
  // handed out and whose entry could not be removed gives no signal: the pass that would
  // follow would find the same entry again, and again, as long as the store refuses.
  if (left == 0 && (removed || deleted)) SignalWork();
}

void CmdSchedulerJob::putCancel(const std::string& commandId, std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(cancelMu_);
  cancelCache_[commandId] = std::move(cancel);
}

std::function<void()> CmdSchedulerJob::takeCancel(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(cancelMu_);
  auto it = cancelCache_.find(commandId);
  if (it == cancelCache_.end()) return nullptr;
  std::function<void()> cancel = std::move(it->second);
  cancelCache_.erase(it);
  return cancel;
}

size_t CmdSchedulerJob::stateCacheSize() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return stateCache_.size();
}

std::optional<CommandHeader> CmdSchedulerJob::stateCacheGet(const std::string& commandId) const {
  std::lock_guard<std::mutex> lock(stateMu_);
  auto it = stateCache_.find(commandId);
  if (it == stateCache_.end()) return std::nullopt;
  return it->second;
}

void CmdSchedulerJob::statePut(const CommandHeader& header) {
  std::lock_guard<std::mutex> lock(stateMu_);
  stateCache_[header.commandid()] = header;
}

std::pair<bool, size_t> CmdSchedulerJob::stateRemove(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(stateMu_);
  bool removed = stateCache_.erase(commandId) > 0;
  return {removed, stateCache_.size()};
}

}  // namespace tolvex::plugin
