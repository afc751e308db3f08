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

// Persist handler: the stored header, or a new one made from the polled record.
absl::StatusOr<CommandHeader> persistHandler(IntakeDeps& deps,
                                             const InstanceAgentCommandInfo& polled) {
  store::CmdStore* store = deps.commandStore();
  absl::StatusOr<std::optional<CommandHeader>> existing =
      store != nullptr ? store->CommandGet(polled.InstanceAgentCommandId) : StoreNotOpen();
  if (!existing.ok()) {
    TLOG("failed to check command in command bucket err {}", base::ErrorText(existing.status()));
    return existing.status();
  }
  if (*existing) return **existing;
  CommandHeader header = toCommandHeaderProto(polled, deps.clock().Now());
  if (absl::Status err = store->CommandPut(header); !err.ok()) {
    TLOG("failed to new command put {} with err: {}", polled.InstanceAgentCommandId,
         base::ErrorText(err));
    return err;
  }
  return header;
}

// Ack handler: acknowledges when the rule says so and records the attempt. Returns whether
// the acknowledgement was needed and its error.
HandleResult ackHandler(IntakeDeps& deps, const InstanceAgentCommandInfo& polled,
                        CommandHeader& header, InternalClient& client,
                        const InstanceIdentity& instance) {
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

  AckResult ack = ackCommand(deps, client, polled, instance.instanceId);
  if (!ack.error.ok()) {
    TLOG("failed to ack info {}, err:{}", header.commandid(), base::ErrorText(ack.error));
  }
  // An acknowledgement cut short by a stop before it was sent is not an attempt: counting it
  // would spend one of the two the command has.
  if (ack.sent) {
    const bool succeeded = ack.error.ok();
    const base::TimePoint now = deps.clock().Now();
    absl::Status err = UpdateStored(deps.commandStore(), header, [&](CommandHeader& h) {
      RecordAckAttempt(h, canceled, succeeded, now);
    });
    if (!err.ok()) {
      TLOG("failed to persist ack info {}, err:{}", header.commandid(), base::ErrorText(err));
    }
  }
  return {true, ack.error};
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
  // A header still ACCEPTED has no queue entry, so nobody else writes it: no worker has it,
  // and writing it whole loses nothing.
  store::CmdStore* store = deps.commandStore();
  absl::StatusOr<uint64_t> seq =
      store != nullptr ? store->CommandWaitingPut(header) : StoreNotOpen();
  if (!seq.ok()) {
    TLOG("failed to submit command {} in waiting bucket err:{} ", header.commandid(),
         base::ErrorText(seq.status()));
  }
  TLOG("Submitted command {} in waiting bucket sequence:{} ", header.commandid(),
       seq.ok() ? *seq : 0);
  cmdScheduler.SignalWork();
  return seq.status();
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
                     const InstanceAgentCommandInfo& polled, const std::string& instanceId) {
  const std::shared_ptr<base::Signal> stopping = deps.stopping();
  control::DefaultJitterSleep(deps.runtime(), stopping.get());
  if (stopping != nullptr && stopping->IsClosed()) {
    return {absl::CancelledError(base::kCanceled), false};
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
  absl::StatusOr<CommandHeader> persisted = persistHandler(deps, polled);
  if (!persisted.ok()) return {false, persisted.status()};
  CommandHeader header = *std::move(persisted);

  HandleResult ack = ackHandler(deps, polled, header, internalClient, instance);
  // A command whose needed acknowledgement failed is neither cancelled nor queued in this
  // poll; it comes back in the next one.
  if (ack.ackNeeded && !ack.error.ok()) return ack;

  cancelHandler(deps, cmdScheduler, polled, header);
  return {ack.ackNeeded, submitHandler(deps, cmdScheduler, header)};
}

}  // namespace tolvex::plugin
