// Command run: runs one fetched command on the instance. It decides at the last moment whether
// the command may still start (a cancellation persisted since the command was taken wins),
// puts the command's time limit on it, makes it cancellable from the poll side through the
// cancel registry, and runs the script with bash (or, for a deployment manifest, the
// deployment runner), sending an IN_PROGRESS update with each progress report.
//
// Also the work the command scheduler's workers do with a command (processExecution): fetch,
// run, fold the outcome into a status and report it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/fetch.h"
#include "plugins/tolvex/status.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::plugin {

// The time limit of a command whose content record carries none. The service is expected to
// always send one; a command without one still runs, but never without a limit, so that a
// worker can never be held for ever.
inline constexpr base::Duration kDefaultExecutionTimeOut = std::chrono::hours(1);

// The cancel registry (the command scheduler's cancel cache): command id -> cancel function of
// the command's run context. Thread-safe; the lock is held for one operation only.
class CancelRegistry {
 public:
  virtual ~CancelRegistry() = default;
  virtual void putCancel(const std::string& commandId, std::function<void()> cancel) = 0;
  // Lookup and removal together; empty when there is none.
  virtual std::function<void()> takeCancel(const std::string& commandId) = 0;
};

// A CancelRegistry over two functions (the scheduler's cancel cache, tests' fakes).
class FunctionCancelRegistry final : public CancelRegistry {
 public:
  using Put = std::function<void(const std::string&, std::function<void()>)>;
  using Take = std::function<std::function<void()>(const std::string&)>;
  FunctionCancelRegistry(Put put, Take take) : put_(std::move(put)), take_(std::move(take)) {}
  void putCancel(const std::string& commandId, std::function<void()> cancel) override;
  std::function<void()> takeCancel(const std::string& commandId) override;

 private:
  const Put put_;
  const Take take_;
};

// The run time allowed by a content record: ExecutionTimeOutInSeconds seconds (0 or less: none
// at all, the script is killed at once; a value too large for a duration is held at the
// largest); kDefaultExecutionTimeOut when the record has none.
base::Duration executionTimeLimit(const InstanceAgentCommandContentInfo& content);

// Runs the command: reads its current header (CommandGet; failure or no header gives "failed
// to get command state <id>"), returns "context canceled" without starting anything when a
// cancel was requested, then runs wd/<id>/script.sh with `bash -c <script>` under a run context
// of executionTimeLimit(content) (not derived from any other context), registered in `cancels`
// under the command id from before the start until the return, on every way out. The output
// goes to wd/<id>/stdout. Returns the executor's result and error as they are (see
// executor.h): no result when nothing was started.
std::pair<std::optional<executor::ExecResult>, absl::Status> executeCommand(
    ExecutionDeps& deps, CancelRegistry& cancels, const store::CommandHeader& header,
    const InstanceAgentCommandContentInfo& content);

// What tells deployment content from a script: the deployment's identifier.
struct DeploymentManifestRef {
  std::string deploymentId;
};

// Whether the file at `path` is a deployment manifest: the whole file is one JSON object whose
// "deploymentId" is a non-empty string. The file is parsed as a stream, never held whole; a
// file that cannot be read or parsed is not a deployment.
std::optional<DeploymentManifestRef> isCodeDeployContent(const std::string& path);

// PLACEHOLDER until the deployment runner is built: runs nothing and fails with
// kDeploymentsNotBuilt (the command is then reported FAILED with exit code 1).
std::pair<std::optional<executor::ExecResult>, absl::Status> executeCodeDeployManifest(
    const base::ContextPtr& ctx, const std::string& commandId,
    const DeploymentManifestRef& manifest);
inline constexpr char kDeploymentsNotBuilt[] = "deployments are not built yet";

// A worker's processing of a command once the scheduler has marked it IN_PROGRESS: fetch its
// content; when that succeeds, run it; fold the result or error into a status; report it
// (failures logged by the caller). Returns the final state (always terminal: decided from the
// exit code when the report could not decide it) and the reporting error.
ExecutionOutcome processExecution(ExecutionDeps& deps, CancelRegistry& cancels,
                                  const store::CommandHeader& header);

// The hook for newCmdScheduler: processExecution with the scheduler's cancel cache. Inline,
// so that command execution itself links without the scheduler.
inline CommandExecution NewCommandExecution(std::shared_ptr<ExecutionDeps> deps) {
  return [deps = std::move(deps)](CmdSchedulerJob& scheduler, const store::CommandHeader& header) {
    FunctionCancelRegistry cancels(
        [&scheduler](const std::string& commandId, std::function<void()> cancel) {
          scheduler.putCancel(commandId, std::move(cancel));
        },
        [&scheduler](const std::string& commandId) { return scheduler.takeCancel(commandId); });
    return processExecution(*deps, cancels, header);
  };
}

}  // namespace tolvex::plugin
