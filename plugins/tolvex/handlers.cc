#include "plugins/tolvex/handlers.h"

#include <optional>

#include "agent/common/control/jitter.h"
#include "agent/common/logger/log.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/cmdproto/text.h"

namespace tolvex::plugin {
namespace {

using instanceagent::InstanceAgentCommandInfo;
using store::CommandHeader;
using store::CommandState;
using store::DeliveryState;

absl::Status StoreNotOpen() {
  return absl::FailedPreconditionError("local command store is not open");
}

bool IsCanceled(const InstanceAgentCommandInfo& polled) {
  return polled.IsCanceled.value_or(false);
}

// The bookkeeping of one acknowledgement attempt.
void RecordAckAttempt(CommandHeader& h, bool canceled, bool succeeded, base::TimePoint now) {
  if (canceled) {
    h.set_countcancelack(h.countcancelack() + 1);
    h.set_requestedcancel(true);
    if (!h.has_timecancelreceived()) store::SetTimestamp(h.mutable_timecancelreceived(), now);
    if (succeeded) h.set_deliverystate(DeliveryState::ACK_CANCEL);
  } else {
    h.set_countack(h.countack() + 1);
    if (!h.has_timereceived()) store::SetTimestamp(h.mutable_timereceived(), now);
    if (succeeded) h.set_deliverystate(DeliveryState::ACK);
  }
}

// Applies `change` to the stored header in one read-modify-write and takes the stored result
// into `header`. When the store refuses, `header` gets the change in memory only and the
// error is returned.
absl::Status UpdateStored(store::CmdStore* store, CommandHeader& header,
                          const std::function<void(CommandHeader&)>& change) {
  auto update = [&](CommandHeader& h) {
    change(h);
    return absl::OkStatus();
  };
  absl::StatusOr<CommandHeader> stored =
      store != nullptr ? store->UpdateHeader(header.commandid(), update) : StoreNotOpen();
  if (stored.ok()) {
    header = *std::move(stored);
    return absl::OkStatus();
  }
  change(header);
  return stored.status();
}

// Persist handler: the stored header, or a new one made from the polled record. A new command
// that is to be acknowledged is stored with its first acknowledgement attempt, in one write
// (*stored false); any other new command is stored here.
absl::StatusOr<CommandHeader> persistHandler(IntakeDeps& deps,
                                             const InstanceAgentCommandInfo& polled, bool* stored) {
  *stored = true;
  store::CmdStore* store = deps.commandStore();
  absl::StatusOr<std::optional<CommandHeader>> existing =
      store != nullptr ? store->CommandGet(polled.InstanceAgentCommandId) : StoreNotOpen();
  if (!existing.ok()) {
    TLOG("failed to check command in command bucket err {}", base::ErrorText(existing.status()));
    return existing.status();
  }
  if (*existing) return **existing;
  CommandHeader header = toCommandHeaderProto(polled, deps.clock().Now());
  if (polled.DeliveryState != instanceagent::kDeliveryStateAcked) {
    *stored = false;
    return header;
  }
  if (absl::Status err = store->CommandPut(header); !err.ok()) {
    TLOG("failed to new command put {} with err: {}", polled.InstanceAgentCommandId,
         base::ErrorText(err));
    return err;
  }
  return header;
}

// Queues the command if it is still ACCEPTED, in one transaction with `change`; logs and
// signals as the submit handler does. Returns the queueing error.
absl::Status queueCommand(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler, CommandHeader& header,
                          const std::function<void(CommandHeader&)>& change,
                          store::CmdStore::Sync sync) {
  store::CmdStore* store = deps.commandStore();
  auto txn = store == nullptr ? absl::StatusOr<store::CmdStore::CommandTxn>(StoreNotOpen())
                              : store->UpdateCommand(
                                    header.commandid(),
                                    [&](store::CmdStore::CommandTxn& t) {
                                      if (change) change(t.header);
                                      t.queue = true;
                                      return absl::OkStatus();
                                    },
                                    sync);
  if (!txn.ok()) {
    if (change) change(header);
    TLOG("failed to submit command {} in waiting bucket err:{} ", header.commandid(),
         base::ErrorText(txn.status()));
    TLOG("Submitted command {} in waiting bucket sequence:{} ", header.commandid(), 0);
    // The header keeps its acknowledgement attempt: the scheduler queues it once the store
    // takes writes again, whether or not the service lists the command again.
    cmdScheduler.requestRecovery();
    cmdScheduler.SignalWork();
    return txn.status();
  }
  header = txn->header;
  if (txn->queued) {
    TLOG("Submitted command {} in waiting bucket sequence:{} ", header.commandid(),
         header.autosequenceid());
    cmdScheduler.SignalWork();
  }
  return absl::OkStatus();
}

// Ack handler: acknowledges when the rule says so and records the attempt. The attempt is
// stored durably before the acknowledgement is sent (with the header itself when it is not
// stored yet: `stored` false), and a successful acknowledgement is stored together with the
// queue entry, so that an agent ending at any moment never loses a command the service counts
// as delivered. That second write is deferred (CmdStore::Sync): should a power failure undo
// it, the stored attempt has the scheduler queue the command after the restart. Returns
// whether the acknowledgement was needed and its error.
HandleResult ackHandler(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler,
                        const InstanceAgentCommandInfo& polled, CommandHeader& header, bool stored,
                        InternalClient& client, const InstanceIdentity& instance) {
  if (polled.DeliveryState == instanceagent::kDeliveryStateAcked) return {};
  const bool canceled = IsCanceled(polled);
  if (canceled) {
    if (header.deliverystate() == DeliveryState::ACK_CANCEL ||
        header.countcancelack() >= kMaxAcks) {
      TLOG("command {} cancellation has already been acked {} times", header.commandid(),
           header.countcancelack());
      return {};
    }
  } else if (header.deliverystate() == DeliveryState::ACK || header.countack() >= kMaxAcks) {
    TLOG("command {} has already been acked {} times", header.commandid(), header.countack());
    return {};
  }

  // Set when the header itself could not be stored: the persist handler's failure.
  bool headerRefused = false;
  auto recordAttempt = [&]() -> absl::Status {
    const base::TimePoint now = deps.clock().Now();
    auto record = [&](CommandHeader& h) {
      RecordAckAttempt(h, canceled, /*succeeded=*/false, now);
    };
    if (!stored) {
      record(header);
      store::CmdStore* store = deps.commandStore();
      absl::Status err = store != nullptr ? store->CommandPut(header) : StoreNotOpen();
      if (!err.ok()) {
        TLOG("failed to new command put {} with err: {}", header.commandid(), base::ErrorText(err));
        headerRefused = true;
      }
      stored = err.ok();
      return err;
    }
    absl::Status err = UpdateStored(deps.commandStore(), header, record);
    if (!err.ok()) {
      TLOG("failed to persist ack info {}, err:{}", header.commandid(), base::ErrorText(err));
    }
    return err;
  };
  AckResult ack = ackCommand(deps, client, polled, instance.instanceId, recordAttempt);
  // As when the persist handler cannot store a new command: the chain ends, and the command
  // comes back in the next poll.
  if (headerRefused) return {false, ack.error};
  if (!ack.error.ok()) {
    TLOG("failed to ack info {}, err:{}", header.commandid(), base::ErrorText(ack.error));
    return {true, ack.error};
  }
  const DeliveryState acked = canceled ? DeliveryState::ACK_CANCEL : DeliveryState::ACK;
  absl::Status queued = queueCommand(
      deps, cmdScheduler, header, [&](CommandHeader& h) { h.set_deliverystate(acked); },
      store::CmdStore::Sync::kDeferred);
  // A queueing failure ends the chain here with that error: the submit handler would only
  // fail in the same way (the scheduler queues the command once the store is back).
  return {true, queued};
}

// Cancel handler: records the cancellation and stops the command's process if it runs.
void cancelHandler(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler,
                   const InstanceAgentCommandInfo& polled, CommandHeader& header) {
  if (!IsCanceled(polled)) return;
  if (!header.requestedcancel()) {
    // The acknowledgement's bookkeeping stores the flag; without an acknowledgement (the
    // service lists the cancellation as ACKED, or both attempts are spent) it is stored here,
    // so that a waiting command is not started after all.
    absl::Status err = UpdateStored(deps.commandStore(), header,
                                    [](CommandHeader& h) { h.set_requestedcancel(true); });
    if (!err.ok()) {
      TLOG("failed to persist cancel request {}, err:{}", header.commandid(), base::ErrorText(err));
    }
  }
  if (std::function<void()> cancel = cmdScheduler.takeCancel(header.commandid())) {
    TLOG("canceling command {} ", header.commandid());
    cancel();
  }
}

// Submit handler: queues a new command and wakes the scheduler.
absl::Status submitHandler(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler, CommandHeader& header) {
  if (header.commandstate() != CommandState::ACCEPTED) return absl::OkStatus();
  return queueCommand(deps, cmdScheduler, header, nullptr, store::CmdStore::Sync::kDurable);
}

}  // namespace

DeliveryState toDeliveryState(const std::string& polledDeliveryState, bool canceled) {
  if (polledDeliveryState == instanceagent::kDeliveryStateAcked) {
    return canceled ? DeliveryState::ACK_CANCEL : DeliveryState::ACK;
  }
  if (polledDeliveryState == instanceagent::kDeliveryStateExpired) return DeliveryState::EXPIRED;
  if (polledDeliveryState == instanceagent::kDeliveryStatePending) return DeliveryState::PENDING;
  return DeliveryState::VISIBLE;
}

CommandHeader toCommandHeaderProto(const InstanceAgentCommandInfo& polled, base::TimePoint now) {
  CommandHeader header;
  header.set_commandid(polled.InstanceAgentCommandId);
  header.set_backendsequencenumber(polled.TimeCreated.unix_seconds());
  header.set_requestedcancel(IsCanceled(polled));
  header.set_commandstate(CommandState::ACCEPTED);
  header.set_deliverystate(toDeliveryState(polled.DeliveryState, IsCanceled(polled)));
  store::SetTimestamp(header.mutable_timereceived(), now);
  return header;
}

AckResult ackCommand(IntakeDeps& deps, InternalClient& client,
                     const InstanceAgentCommandInfo& polled, const std::string& instanceId,
                     const std::function<absl::Status()>& beforeSend) {
  const std::shared_ptr<base::Signal> stopping = deps.stopping();
  control::DefaultJitterSleep(deps.runtime(), stopping.get());
  if (stopping != nullptr && stopping->IsClosed()) {
    return {absl::CancelledError(base::kCanceled), false};
  }
  if (beforeSend) {
    if (absl::Status err = beforeSend(); !err.ok()) return {err, false};
  }

  instanceagent::AckInstanceAgentCommandRequest request;
  request.InstanceAgentCommandId = polled.InstanceAgentCommandId;
  request.AckInstanceAgentCommandDetails.InstanceId = instanceId;
  request.AckInstanceAgentCommandDetails.IsAckForCancel = polled.IsCanceled;

  base::Clock& clock = deps.clock();
  const base::MonoTime start = clock.MonoNow();
  auto outcome = client.AckInstanceAgentCommand(request);
  const std::string took = base::FormatElapsed(clock.MonoNow() - start);
  sdk::CloseBodyIfValid(outcome.response.RawResponse);

  if (!outcome.error.ok()) {
    TLOG("failed to ack info: {} took: {}, {}\n", polled.InstanceAgentCommandId, took,
         base::ErrorText(outcome.error));
    return {outcome.error, true};
  }
  const int status = outcome.response.RawResponse ? outcome.response.RawResponse->status_code : 0;
  TLOG("acked info: {}, forCancel: {} status: {}; took: {}; with zvk-request-id:{}; ",
       polled.InstanceAgentCommandId, IsCanceled(polled), status, took,
       base::GoV(outcome.response.ZvkRequestId));
  if (status < 200 || status > 299) {
    return {absl::UnknownError(fmt::format("failed to ack command {}, status: {}",
                                           polled.InstanceAgentCommandId, status)),
            true};
  }
  return {absl::OkStatus(), true};
}

HandleResult handleCommand(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler,
                           const InstanceAgentCommandInfo& polled, InternalClient& internalClient,
                           const InstanceIdentity& instance) {
  bool stored = false;
  absl::StatusOr<CommandHeader> persisted = persistHandler(deps, polled, &stored);
  if (!persisted.ok()) return {false, persisted.status()};
  CommandHeader header = *std::move(persisted);

  HandleResult ack =
      ackHandler(deps, cmdScheduler, polled, header, stored, internalClient, instance);
  // A command whose needed acknowledgement failed is neither cancelled nor queued in this
  // poll; it comes back in the next one.
  if (ack.ackNeeded && !ack.error.ok()) return ack;

  cancelHandler(deps, cmdScheduler, polled, header);
  return {ack.ackNeeded, submitHandler(deps, cmdScheduler, header)};
}

}  // namespace tolvex::plugin
