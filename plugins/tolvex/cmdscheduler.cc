#include "plugins/tolvex/cmdscheduler.h"

#include <nlohmann/json.hpp>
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
  std::call_once(recovered_, [this] { recover(); });
  while (true) {
    // A pass the store refused is repeated on this tick, whatever else happens.
    const int ready =
        base::WaitAny(clock, {stopping.get(), &signals}, clock.MonoNow() + kStoreRetryInterval);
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
    } else if (ready < 0 && retryPending_.exchange(false)) {
      TLOG("checking work again after a store failure");
      if (recoverPending_.exchange(false)) recover();
      assignJobs();
    }
    // Otherwise another loop took the signal first; wait again.
  }
}

void CmdSchedulerJob::recover() {
  store::CmdStore* store = deps_->commandStore();
  if (store == nullptr) return;
  absl::StatusOr<std::vector<CommandHeader>> accepted = store->CommandListAccepted();
  if (!accepted.ok()) {
    TLOG("failed to read the commands not yet queued, err:{}", base::ErrorText(accepted.status()));
    requestRecovery();
    return;
  }
  for (const CommandHeader& h : *accepted) {
    const bool acknowledged = h.countack() > 0 || h.countcancelack() > 0 ||
                              h.deliverystate() == store::DeliveryState::ACK ||
                              h.deliverystate() == store::DeliveryState::ACK_CANCEL;
    // A command never acknowledged is still listed by the service: the poll queues it.
    if (!acknowledged) continue;
    auto queued = store->UpdateCommand(h.commandid(), [](store::CmdStore::CommandTxn& txn) {
      txn.queue = true;
      return absl::OkStatus();
    });
    if (!queued.ok()) {
      TLOG("failed to submit command {} in waiting bucket err:{} ", h.commandid(),
           base::ErrorText(queued.status()));
      requestRecovery();
      continue;
    }
    if (queued->queued) {
      TLOG("Submitted command {} in waiting bucket sequence:{} (acknowledged before the restart)",
           h.commandid(), queued->header.autosequenceid());
    }
  }
}

void CmdSchedulerJob::assignJobs() {
  std::lock_guard<std::mutex> pass(lock_);
  TLOG("checking work");
  absl::StatusOr<std::vector<CommandHeader>> batch = readBatch();
  if (!batch.ok()) {
    TLOG("failed to query waiting commands");
    retryPending_ = true;
    return;
  }
  TLOG("count of waiting headers size {}", batch->size());
  for (const CommandHeader& entry : *batch) assignJob(entry);
  TLOG("command state size is {}", stateCacheSize());
}

absl::StatusOr<std::vector<CommandHeader>> CmdSchedulerJob::readBatch() {
  store::CmdStore* store = deps_->commandStore();
  if (store == nullptr) return StoreNotOpen();
  absl::StatusOr<std::vector<CommandHeader>> batch = store->CommandWaitingGetBatch(batchSize());
  if (batch.ok() || batch.status().code() != absl::StatusCode::kDataLoss) return batch;
  // One damaged entry would otherwise stop the whole queue for ever.
  absl::StatusOr<std::vector<uint64_t>> setAside = store->CommandWaitingSetAside();
  if (!setAside.ok()) return setAside.status();
  for (uint64_t seq : *setAside) {
    TLOG("set aside waiting entry seq:{} that does not decode: {}", seq,
         base::ErrorText(batch.status()));
  }
  return store->CommandWaitingGetBatch(batchSize());
}

void CmdSchedulerJob::assignJob(const CommandHeader& entry) {
  if (dedupeCheck(entry)) return;

  // The queue entry is a snapshot taken when the command was queued.
  store::CmdStore* store = deps_->commandStore();
  absl::StatusOr<std::optional<CommandHeader>> current =
      store != nullptr ? store->CommandGet(entry.commandid()) : StoreNotOpen();
  if (!current.ok()) {
    TLOG("failed to get state for seq:{}, id:{}", entry.autosequenceid(), entry.commandid());
    retryPending_ = true;
    return;
  }
  const uint64_t entrySeq = static_cast<uint64_t>(entry.autosequenceid());
  if (!needScheduling(*current, entrySeq)) {
    TLOG("do not need scheduling {}", HeaderText(*current));
    return;
  }
  statePut(**current);
  if (absl::Status err = dispatchCommand(**current, entrySeq); !err.ok()) {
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

CmdSchedulerJob::Next CmdSchedulerJob::decide(const std::optional<CommandHeader>& header) {
  if (!header) return Next::kNothing;
  // A finished command is never run again, whatever its counters say.
  if (cmdproto::IsTerminal(header->commandstate())) return Next::kResendReport;
  if (header->countruns() > kMaxRuns) return Next::kFailUnfinished;
  return Next::kRun;
}

bool CmdSchedulerJob::needScheduling(const std::optional<CommandHeader>& header,
                                     uint64_t entrySeq) {
  const Next next = decide(header);
  if (next == Next::kNothing) return false;
  if (deps_->flags().dev) {
    // Nothing is ever reported in dev mode.
    if (next == Next::kResendReport) {
      markAsDone(*header, entrySeq);
      return false;
    }
    if (next == Next::kFailUnfinished) {
      CommandHeader failed = *header;
      markJobState(failed, CommandState::FAILED, nullptr, entrySeq).IgnoreError();  // logged
      return false;
    }
  }
  return true;
}

absl::Status CmdSchedulerJob::dispatchCommand(const CommandHeader& header, uint64_t entrySeq) {
  std::shared_ptr<CmdSchedulerJob> self = shared_from_this();
  if (deps_->flags().dev) {
    return deps_->submitJob({[header] {
      TLOG("simulating executing command id:{}, seq:{}", header.commandid(),
           header.autosequenceid());
    }});
  }
  return deps_->submitJob({[self, header, entrySeq] {
    // A worker must never see an exception: it would end the process.
    try {
      self->processCommand(header, entrySeq);
    } catch (...) {
      control::LogCurrentError("fatal error in processing command " + header.commandid());
    }
  }});
}

void CmdSchedulerJob::processCommand(const CommandHeader& handedOut, uint64_t entrySeq) {
  store::CmdStore* store = deps_->commandStore();
  absl::StatusOr<std::optional<CommandHeader>> current =
      store != nullptr ? store->CommandGet(handedOut.commandid()) : StoreNotOpen();
  if (!current.ok()) {
    TLOG("failed to get state for seq:{}, id:{}", handedOut.autosequenceid(),
         handedOut.commandid());
    retryLater(handedOut);
    return;
  }
  switch (decide(*current)) {
    case Next::kNothing:
      handBack(handedOut.commandid());
      return;
    case Next::kResendReport: {
      // A pass that read the queue just before a worker made the command done finds nothing
      // left to do.
      if (entrySeq != 0 && store != nullptr) {
        auto entry = store->CommandWaitingGet(entrySeq);
        if (entry.ok() && !entry->has_value()) {
          handBack(handedOut.commandid());
          return;
        }
      }
      // Its end was decided before: never run it again, only make sure the service knows.
      ExecutionOutcome outcome = execute_.resendFinalReport(**current);
      if (!outcome.reportError.ok()) TLOG("failed to update command execution status");
      finish(**current, outcome, entrySeq);
      return;
    }
    case Next::kFailUnfinished:
      failCommand(
          **current,
          fmt::format("command was started {} times without finishing", (*current)->countruns()),
          entrySeq);
      return;
    case Next::kRun:
      runCommand(**current);
      return;
  }
}

void CmdSchedulerJob::runCommand(const CommandHeader& current) {
  CommandHeader header = current;
  store::CmdStore* store = deps_->commandStore();
  // Taking the command is recorded with it, so that a command that ends the agent before its
  // script ever starts cannot be taken for ever. Deferred (CmdStore::Sync): the start of the
  // script is stored durably before it runs, and this write with it; a power failure that
  // undoes it only leaves the command as it was before it was taken.
  int picks = 0;
  auto marked = store == nullptr
                    ? absl::StatusOr<store::CmdStore::CommandTxn>(StoreNotOpen())
                    : store->UpdateCommand(
                          header.commandid(),
                          [&](store::CmdStore::CommandTxn& txn) {
                            nlohmann::json record = nlohmann::json::object();
                            if (txn.processRecord) {
                              record = nlohmann::json::parse(*txn.processRecord, nullptr, false);
                              if (!record.is_object()) record = nlohmann::json::object();
                            }
                            picks = record.value("picks", 0) + 1;
                            record["picks"] = picks;
                            txn.processRecord = record.dump();
                            txn.header.set_commandstate(CommandState::IN_PROGRESS);
                            return absl::OkStatus();
                          },
                          store::CmdStore::Sync::kDeferred);
  if (!marked.ok()) {
    TLOG("failed to mark command as {}", StateName(CommandState::IN_PROGRESS));
    retryLater(header);
    return;
  }
  header = marked->header;
  statePut(header);
  if (picks > kMaxPicks) {
    failCommand(header,
                fmt::format("command was taken {} times without its script starting", picks - 1),
                0);
    return;
  }

  ExecutionOutcome outcome = execute_.run(*this, header);
  if (outcome.retryLater) {
    retryLater(header);
    return;
  }
  if (!outcome.reportError.ok()) TLOG("failed to update command execution status");
  if (!cmdproto::IsTerminal(outcome.state)) {
    // A state that is not final would leave the command handed out for ever.
    TLOG("command {} ended with state {} that is not final, recording it as FAILED",
         header.commandid(), StateName(outcome.state));
    outcome.state = CommandState::FAILED;
  }
  if (outcome.stored) {
    header.set_commandstate(outcome.state);
    finish(header, outcome, 0);
    return;
  }
  // Nothing was reported (the agent is stopping, or the report could not be built): the final
  // state is stored here, and only a stored final state makes the command done.
  if (!markJobState(header, outcome.state, nullptr, 0, /*doneOnlyIfStored=*/true).ok()) {
    TLOG("failed to save command: {}, execution state: {}", header.commandid(),
         StateName(outcome.state));
  }
}

void CmdSchedulerJob::failCommand(const CommandHeader& current, const std::string& reason,
                                  uint64_t entrySeq) {
  TLOG("command {}: {}, failing it", current.commandid(), reason);
  ExecutionOutcome outcome = execute_.failUnfinished(current, reason);
  if (!outcome.reportError.ok()) TLOG("failed to update command execution status");
  CommandHeader header = current;
  if (outcome.stored) {
    header.set_commandstate(CommandState::FAILED);
    finish(header, outcome, entrySeq);
  } else if (!markJobState(header, CommandState::FAILED, nullptr, entrySeq).ok()) {
    TLOG("failed to save command: {}, execution state: {}", header.commandid(),
         StateName(CommandState::FAILED));
  }
}

void CmdSchedulerJob::finish(const CommandHeader& header, const ExecutionOutcome& outcome,
                             uint64_t entrySeq) {
  if (!outcome.reportPending) {
    markAsDone(header, entrySeq);
    return;
  }
  // The service has not heard of the end yet: the queue entry stays, and a later pass sends
  // the stored report again (never the command).
  TLOG("final report of command {} not delivered, sending it again later", header.commandid());
  retryLater(header);
}

void CmdSchedulerJob::retryLater(const CommandHeader& header) {
  stateRemove(header.commandid());
  retryPending_ = true;
}

absl::Status CmdSchedulerJob::markJobState(CommandHeader& header, CommandState state,
                                           const std::function<void(CommandHeader&)>& change,
                                           uint64_t extraSeq, bool doneOnlyIfStored) {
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
  // A final state that is not stored leaves a command handed out with doneOnlyIfStored: its
  // queue entry brings it back only after a restart, never twice in one process.
  if (final && (stored.ok() || !doneOnlyIfStored)) markAsDone(header, extraSeq);
  return stored.status();
}

void CmdSchedulerJob::markAsDone(const CommandHeader& header, uint64_t extraSeq) {
  TLOG("marking command: {}, state: {} as done", header.commandid(),
       StateName(header.commandstate()));
  store::CmdStore* store = deps_->commandStore();
  std::vector<uint64_t> seqs{static_cast<uint64_t>(header.autosequenceid())};
  // A stray second entry of the same command would otherwise come back on every pass.
  if (extraSeq != 0 && extraSeq != seqs.front()) seqs.push_back(extraSeq);
  bool failed = false;
  for (uint64_t seq : seqs) {
    absl::Status err = store != nullptr ? store->CommandWaitingDelete(seq) : StoreNotOpen();
    if (!err.ok()) {
      failed = true;
      TLOG("failed to clear waiting command {}", base::ErrorText(err));
    }
  }
  auto [removed, left] = stateRemove(header.commandid());
  TLOG("command state size is {}", left);
  if (failed) {
    // The entry comes back on a later tick: a pass at once would find the same entry again,
    // and again, as long as the store refuses.
    retryPending_ = true;
    return;
  }
  // The next batch of the queue is read once nothing is handed out.
  if (left == 0) SignalWork();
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

void CmdSchedulerJob::handBack(const std::string& commandId) {
  // As markAsDone: the next batch is read once nothing is handed out, and this may have been
  // the last command out.
  if (stateRemove(commandId).second == 0) SignalWork();
}

std::pair<bool, size_t> CmdSchedulerJob::stateRemove(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(stateMu_);
  bool removed = stateCache_.erase(commandId) > 0;
  return {removed, stateCache_.size()};
}

}  // namespace tolvex::plugin
