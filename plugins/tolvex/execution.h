// The seam between the command intake and command execution: what the command scheduler hands
// a command to once it is marked IN_PROGRESS, what it gets back, and the cancel registry
// through which a running command can be cancelled from the poll side. The scheduler
// implements the registry with its cancel cache; the execution side never sees the scheduler.
#pragma once

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::plugin {

// The end of one command's processing as the scheduler needs it.
struct ExecutionOutcome {
  // The final state (SUCCEEDED, FAILED, TIMED_OUT or CANCELED).
  store::CommandState state = store::CommandState::FAILED;
  // The error of reporting it, if any.
  absl::Status reportError;
  // Whether the final state was stored (together with its report, before the report was
  // sent). When false, nothing was sent, and the command must not be made done: its queue
  // entry brings it back after a restart.
  bool stored = false;
  // Nothing was started or reported because the store refused to record the start (for
  // example a full disk): the command is to be tried again later.
  bool retryLater = false;
  // The final report is stored but did not reach the service for a reason that may pass (no
  // answer, an answer of 429 or 5xx, no credentials): it is to be sent again later.
  bool reportPending = false;
};

// Command id -> cancel function of the command's run context. Thread-safe; the lock is held for
// one operation only.
class CancelRegistry {
 public:
  virtual ~CancelRegistry() = default;
  // Registers (or replaces) the cancel function of a running command.
  virtual void putCancel(const std::string& commandId, std::function<void()> cancel) = 0;
  // Lookup and removal together; empty when there is none.
  virtual std::function<void()> takeCancel(const std::string& commandId) = 0;
};

// What the scheduler's workers do with the commands it hands out. Each function runs on a
// worker thread.
struct CommandExecution {
  // A command marked IN_PROGRESS: fetch its content, run it, build its execution status, store
  // the final state with the final report and send the report; the run is registered in
  // `cancels` while it lasts.
  std::function<ExecutionOutcome(CancelRegistry& cancels, const store::CommandHeader& header)> run;
  // A command that is not to be run any more (started too often without finishing): store it
  // FAILED with a final report that says `reason`, and send the report.
  std::function<ExecutionOutcome(const store::CommandHeader& header, const std::string& reason)>
      failUnfinished;
  // A command whose final state is stored but whose report may not have reached the service
  // (its queue entry survived): send the stored final report again, with its own retry token,
  // so that the service sees a retry and never a second report. A command without a stored
  // final report has nothing to send.
  std::function<ExecutionOutcome(const store::CommandHeader& header)> resendFinalReport;
};

}  // namespace tolvex::plugin
