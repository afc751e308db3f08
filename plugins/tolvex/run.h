// Command run: runs one fetched command on the instance. It decides at the last moment whether
// the command may still start (a cancellation persisted since the command was taken wins),
// puts the command's time limit on it, makes it cancellable from the poll side through the
// cancel registry, and runs the script with bash (or, for a deployment manifest, the
// deployment runner), sending an IN_PROGRESS update with each progress report.
//
// Also the work the command scheduler's workers do with a command (processExecution): fetch,
// run, fold the outcome into a status and report it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "plugins/tolvex/execution.h"
#include "plugins/tolvex/execution_deps.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/fetch.h"
#include "plugins/tolvex/status.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::plugin {

// The time limit of a command whose content record carries none. The service is expected to
// always send one; a command without one still runs, but never without a limit, so that a
// worker can never be held for ever.
inline constexpr base::Duration kDefaultExecutionTimeOut = std::chrono::hours(1);

// The run time allowed by a content record: ExecutionTimeOutInSeconds seconds (0 or less: none
// at all, the script is killed at once; a value too large for a duration is held at the
// largest); kDefaultExecutionTimeOut when the record has none.
base::Duration executionTimeLimit(const InstanceAgentCommandContentInfo& content);

// How long the command run waits for a survivor of an earlier run to end after its SIGKILL.
inline constexpr base::Duration kEndSurvivorLimit = std::chrono::seconds(10);

// Runs the command: registers its run context (executionTimeLimit(content), derived from
// `parent` when given, else from no other context) in `cancels` under the command id, then
// reads its current header (CommandGet; failure or no header gives "failed to get command
// state <id>") and returns "context canceled" without starting anything when a cancel was
// requested (in the header, or through `parent` or the registry). A script process of an
// earlier run that is still running is ended first. Then runs wd/<id>/script.sh with
// `bash -c <script>`, its output going to wd/<id>/stdout; the start is counted (countRuns) and
// the process's identity stored before the script runs anything. Content that is a deployment
// manifest (isCodeDeployContent) runs as a deployment instead (deploy.h), its start counted
// likewise and each step's process stored as it starts. The registry entry is removed
// on every way out. Returns the executor's result and error as they are (see executor.h): no
// result when nothing was started. `startRefused` (may be null) is set when nothing started
// because the store refused to record the start, or an earlier run could not be ended.
std::pair<std::optional<executor::ExecResult>, absl::Status> executeCommand(
    ExecutionDeps& deps, CancelRegistry& cancels, const store::CommandHeader& header,
    const InstanceAgentCommandContentInfo& content, const base::ContextPtr& parent = nullptr,
    bool* startRefused = nullptr);

// A worker's processing of a command once the scheduler has marked it IN_PROGRESS: fetch its
// content (cancellable through `cancels` and ended by the agent's stop); when that succeeds,
// run it; fold the result or error into a status; store the final state with its report and
// send the report (failures logged by the caller). Returns the final state (always terminal:
// decided from the exit code when the report could not decide it), the reporting error and
// whether the final state was stored; or retryLater when the store refused to record the start.
ExecutionOutcome processExecution(ExecutionDeps& deps, CancelRegistry& cancels,
                                  const store::CommandHeader& header);

// Fails a command that is not to be started again: a FAILED report with exit code 1 whose
// message holds `reason`, stored with the final state and sent.
ExecutionOutcome failUnfinishedCommand(ExecutionDeps& deps, const store::CommandHeader& header,
                                       const std::string& reason);

// The execution the command scheduler hands commands to, over `deps`.
CommandExecution NewCommandExecution(std::shared_ptr<ExecutionDeps> deps);

}  // namespace tolvex::plugin
