// The command handlers: the fixed chain every polled command passes through on the poll
// thread (persist, acknowledge, cancel, submit). The chain makes delivery idempotent: a
// command listed again is found in the store, acknowledged at most twice (its cancellation
// also at most twice) and queued only once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "agent/zri/instanceagent/instance_agent_command_info.h"
#include "base/clock.h"
#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/intake_deps.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::plugin {

// Acknowledgements of a command, and separately of its cancellation, are attempted at most
// this many times.
inline constexpr int kMaxAcks = 2;

// The result of handleCommand: whether the command needed an acknowledgement (also when the
// acknowledgement failed), and the chain's error.
struct HandleResult {
  bool ackNeeded = false;
  absl::Status error;
};

// Passes one polled command through the chain. `instance` gives the instance's identifier for
// the acknowledgement. Runs on the poll thread only.
HandleResult handleCommand(IntakeDeps& deps, CmdSchedulerJob& cmdScheduler,
                           const instanceagent::InstanceAgentCommandInfo& polled,
                           InternalClient& internalClient, const InstanceIdentity& instance);

// The header of a newly polled command (state ACCEPTED, received now). A polled record
// without isCanceled counts as not cancelled.
store::CommandHeader toCommandHeaderProto(const instanceagent::InstanceAgentCommandInfo& polled,
                                          base::TimePoint now);

// The local delivery state for the service's: "ACKED" gives ACK_CANCEL for a cancelled command
// and ACK otherwise; "EXPIRED" EXPIRED; "PENDING" PENDING; anything else VISIBLE.
store::DeliveryState toDeliveryState(const std::string& polledDeliveryState, bool canceled);

// Sends one acknowledgement (after the default jitter sleep) and returns its error: the
// client's, or "failed to ack command <id>, status: <code>" for an answer outside 2xx.
// `beforeSend` (may be empty) runs after the sleep, right before the request; its error ends
// the acknowledgement unsent. `sent` tells whether the request went out: a stop during the
// jitter sleep ends it unsent, with "context canceled".
struct AckResult {
  absl::Status error;
  bool sent = false;
};
AckResult ackCommand(IntakeDeps& deps, InternalClient& client,
                     const instanceagent::InstanceAgentCommandInfo& polled,
                     const std::string& instanceId,
                     const std::function<absl::Status()>& beforeSend = nullptr);

}  // namespace tolvex::plugin
