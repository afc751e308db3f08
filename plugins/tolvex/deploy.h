// Deployment runner: runs a command whose content is a deployment manifest. It builds the
// deployment's variables (plain ones and ones read from vault secrets), opens the stage's log,
// downloads and verifies the artifacts, keeps the deployment directories bounded, copies files,
// runs the command steps one after another with their shells, users and time limits (and a
// failed step's onFailure steps), then clears the stage directory down to its log and uploads
// the log. The outcome goes back to the command run like a script's.
//
// Layout under the working-directory root (<state root>/commands/wd):
//   <deploymentId>/                         artifacts, expanded contents; every step's cwd
//   <deploymentId>/<stageId>/stdout         the stage log (JSON lines) and the steps' output
//   <deploymentId>/<stageId>/phases/step-<i>/script.sh
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/clouddeploy/clouddeploy.h"
#include "base/clock.h"
#include "base/context.h"
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"
#include "plugins/tolvex/execution_deps.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/executor/process_identity.h"

namespace tolvex::plugin {

// The time limit of a step when neither the step nor its deploymentSpec sets one.
inline constexpr base::Duration kDefaultStepTimeLimit = std::chrono::seconds(60);
// Deployment directories kept by the clean-up after the downloads.
inline constexpr size_t kDeploymentDirsKept = 20;
// The user whose steps run without sudo (the agent's own).
inline constexpr char kAgentRunAsUser[] = "zrarun";

// Whether the file at `path` is a deployment manifest: the whole file parses as one (a member
// of the wrong JSON type fails the parse) and its deploymentId is present and not empty. A file
// that cannot be read is not one. Scripts (anything not starting with "{", or a JSON document
// without a usable deploymentId) are told apart by a streaming look first, without building a
// document.
std::optional<clouddeploy::DeploymentManifest> isCodeDeployContent(const std::string& path);

// What one run of a deployment works with besides the manifest.
struct DeploymentRun {
  ExecutionDeps& deps;
  std::string commandId;
  // Called with each step's process before it runs anything: the command run records it, so
  // that a later run of the command (after a restart of the agent) ends it first. An error
  // stops the step before it starts. May be empty.
  std::function<absl::Status(const executor::ProcessIdentity&)> onStepStarted;
};

// One run's deployment context: the deployment's identity, working directory and variables.
struct deploymentContext {
  std::string CommandID;
  std::string DeploymentID;
  std::string WorkingDir;  // absolute
  // Name to value, built-in first, then plain, then vault variables (a later one replaces an
  // earlier one). Vault values are secrets: never logged or written anywhere but the steps'
  // environment.
  std::map<std::string, std::string> Variables;
};

// Runs the deployment under `ctx` (the command's run context: its time limit and cancellation
// cover the whole deployment) and returns the failed step's result (or one with exit code 0
// and the command's own output file when no step result came back) and the run's error.
// Refuses, before anything is written, a manifest without deploymentSpec or whose deploymentId
// or stageId is not one plain path segment.
std::pair<std::optional<executor::ExecResult>, absl::Status> executeCodeDeployManifest(
    const DeploymentRun& run, const base::ContextPtr& ctx,
    const clouddeploy::DeploymentManifest& manifest);

// The variables of a run: ZRI_DEVOPS_DEPLOYMENT_ID / _PIPELINE_ID / _STAGE_ID, then
// env.variables, then env.vaultVariables read from the vault (stage "CURRENT", content of type
// "BASE64" decoded). Errors name the variable and the secret, never a value.
absl::StatusOr<deploymentContext> buildDeploymentContext(
    const DeploymentRun& run, const base::ContextPtr& ctx,
    const clouddeploy::DeploymentManifest& manifest, const std::string& workingDir);

// The script of a step: the command text and a line break, run as `user` through
// "/usr/bin/sudo -n -u <user> -E " unless the user is empty or the agent's own. A user name
// that is not a plain account name (letters, digits, ".", "_", "-", optional trailing "$", not
// starting with "-"; or "#<uid>") is refused: it would otherwise become shell syntax.
absl::StatusOr<std::string> deploymentStepScript(const std::string& user,
                                                 const std::string& command);

// The time limit of a step: its own timeoutInSeconds when present (0 ends it at once), else
// the deploymentSpec's when present and not 0, else kDefaultStepTimeLimit.
base::Duration stepTimeLimit(const std::optional<int64_t>& step,
                             const std::optional<int64_t>& spec);

}  // namespace tolvex::plugin
