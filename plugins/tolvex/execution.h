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

// The final state to record (SUCCEEDED, FAILED, TIMED_OUT or CANCELED) and the error of
// reporting it, if any.
struct ExecutionOutcome {
  store::CommandState state = store::CommandState::FAILED;
  absl::Status reportError;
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

// What a worker does with a command once it is marked IN_PROGRESS: fetch its content, run it,
// build its execution status and report it to the service; the run is registered in `cancels`
// while it lasts.
using CommandExecution =
    std::function<ExecutionOutcome(CancelRegistry& cancels, const store::CommandHeader& header)>;

}  // namespace tolvex::plugin
