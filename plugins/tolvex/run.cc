#include "plugins/tolvex/run.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/deploy.h"
#include "plugins/tolvex/executor/process_identity.h"

namespace tolvex::plugin {

using store::CommandHeader;
using store::CommandState;

base::Duration executionTimeLimit(const InstanceAgentCommandContentInfo& content) {
  if (!content.ExecutionTimeOutInSeconds) return kDefaultExecutionTimeOut;
  const int64_t seconds = *content.ExecutionTimeOutInSeconds;
  if (seconds <= 0) return base::Duration::zero();
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  if (seconds >= kMaxSeconds) return base::Duration::max();
  return std::chrono::seconds(seconds);
}

namespace {

// The process record's JSON object (empty when absent or damaged).
nlohmann::json ProcessRecordOf(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  return record.is_object() ? record : nlohmann::json::object();
}

// Ends a script process of an earlier run of the command that is still running (the agent
// ended while it ran, and the process outlived it), as its time limit would have: SIGKILL to
// that one process. Two runs of one command never overlap.
// An error when the earlier run may still be going: the command must not start beside it.
absl::Status endEarlierRun(ExecutionDeps& deps, store::CmdStore& store,
                           const std::string& commandId) {
  absl::StatusOr<std::optional<std::string>> text = store.CommandProcessGet(commandId);
  if (!text.ok()) {
    TLOG("failed to read the process record of command {}, err:{}", commandId,
         base::ErrorText(text.status()));
    return text.status();
  }
  const nlohmann::json record = ProcessRecordOf(*text);
  auto process = record.find("process");
  if (process == record.end() || !process->is_object()) return absl::OkStatus();
  absl::StatusOr<executor::ProcessIdentity> id = executor::DecodeProcessIdentity(process->dump());
  if (!id.ok()) return absl::OkStatus();  // names no process that could be found
  absl::StatusOr<bool> ended = executor::EndSurvivor(*id, deps.runtime(), kEndSurvivorLimit);
  if (!ended.ok()) {
    TLOG("failed to end the earlier run of command {} (pid {}): {}", commandId, id->pid,
         base::ErrorText(ended.status()));
    return ended.status();
  }
  if (*ended) {
    TLOG(
        "ended the earlier run of command {} (pid {}) that outlived the agent, before running "
        "it again",
        commandId, id->pid);
  }
  return absl::OkStatus();
}

// Counts a start of the command (when `count`) and records its process, in one transaction,
// before the process runs anything. A deployment counts its start once and records each
// step's process as the step starts.
absl::Status recordStart(store::CmdStore& store, const std::string& commandId,
                         const std::optional<executor::ProcessIdentity>& id, bool count = true) {
  auto stored = store.UpdateCommand(commandId, [&](store::CmdStore::CommandTxn& txn) {
    if (count) txn.header.set_countruns(txn.header.countruns() + 1);
    nlohmann::json record = ProcessRecordOf(txn.processRecord);
    if (id) {
      record["process"] = nlohmann::json::parse(executor::EncodeProcessIdentity(*id));
    } else {
      record.erase("process");
    }
    txn.processRecord = record.dump();
    return absl::OkStatus();
  });
  if (!stored.ok()) {
    TLOG("failed to record the start of command {}, err:{}", commandId,
         base::ErrorText(stored.status()));
  }
  return stored.status();
}

}  // namespace

std::pair<std::optional<executor::ExecResult>, absl::Status> executeCommand(
    ExecutionDeps& deps, CancelRegistry& cancels, const CommandHeader& header,
    const InstanceAgentCommandContentInfo& content, const base::ContextPtr& parent,
    bool* startRefused) {
  if (startRefused != nullptr) *startRefused = false;
  const std::string& commandId = header.commandid();
  store::CmdStore* store = deps.commandStore();
  if (store == nullptr) {
    TLOG("failed to get state for seq:{}, id:{}", header.autosequenceid(), commandId);
    return {std::nullopt, absl::FailedPreconditionError(
                              fmt::format("failed to get command state {}", commandId))};
  }

  if (!content.ExecutionTimeOutInSeconds) {
    TLOG("command {} has no execution time limit, running it with the default limit of {}",
         commandId, base::FormatGoDuration(kDefaultExecutionTimeOut));
  }
  // Not derived from the plugin's own context: stopping the plugin does not end a run.
  base::ContextPtr ctx = base::Context::WithTimeout(
      parent != nullptr ? parent : base::Context::Background(deps.clock()),
      executionTimeLimit(content));
  // Registered before the fresh read below, so that a cancel arriving at any moment before the
  // start is either seen in the header or reaches the run context.
  cancels.putCancel(commandId, [ctx] { ctx->Cancel(); });
  struct Unregister {
    CancelRegistry& cancels;
    const std::string& commandId;
    const base::ContextPtr& ctx;
    ~Unregister() {
      cancels.takeCancel(commandId);
      ctx->Cancel();
    }
  } unregister{cancels, commandId, ctx};

  // The caller's copy may be older than a cancellation persisted since the command was taken.
  absl::StatusOr<std::optional<CommandHeader>> current = store->CommandGet(commandId);
  if (!current.ok() || !current->has_value()) {
    TLOG("failed to get state for seq:{}, id:{}", header.autosequenceid(), commandId);
    return {std::nullopt, absl::FailedPreconditionError(
                              fmt::format("failed to get command state {}", commandId))};
  }
  const CommandHeader fresh = **current;
  if (fresh.requestedcancel() || absl::IsCancelled(ctx->Err())) {
    TLOG("command has been canceled, so not starting it");
    return {std::nullopt, absl::CancelledError(base::kCanceled)};
  }
  TLOG("executing command:{}", commandId);

  const store::StateLayout& layout = store->Layout();
  absl::StatusOr<std::string> scriptPath = layout.AbsScriptFilePath(commandId);
  absl::StatusOr<std::string> outputPath = layout.AbsCombinedOutputFilePath(commandId);
  if (!scriptPath.ok()) return {std::nullopt, scriptPath.status()};
  if (!outputPath.ok()) return {std::nullopt, outputPath.status()};

  if (absl::Status err = endEarlierRun(deps, *store, commandId); !err.ok()) {
    // Taken again on a later pass, when the earlier run may be gone.
    if (startRefused != nullptr) *startRefused = true;
    return {std::nullopt, err};
  }

  if (std::optional<clouddeploy::DeploymentManifest> manifest = isCodeDeployContent(*scriptPath)) {
    TLOG("executing manifest content at {}", *scriptPath);
    if (absl::Status err = recordStart(*store, commandId, std::nullopt); !err.ok()) {
      if (startRefused != nullptr) *startRefused = true;
      return {std::nullopt, err};
    }
    DeploymentRun run{deps, commandId, [store, commandId](const executor::ProcessIdentity& id) {
                        return recordStart(*store, commandId, id, false);
                      }};
    return executeCodeDeployManifest(run, ctx, *manifest);
  }

  std::shared_ptr<executor::Executor> exec = executor::NewCaptureInFile(
      executor::NewCommand("bash", {"-c", *scriptPath}), *outputPath, deps.runtime());
  exec->ProgressFunc = [&deps, fresh](const std::string& format,
                                      const std::vector<std::string>& values) {
    TLOG("{}", executor::FormatProgress(format, values));
    // The report sets the state of the header it is given: a copy of its own keeps the
    // progress thread off anything the worker reads.
    CommandHeader copy = fresh;
    updateInterimStatusViaText(deps, copy, format, values).IgnoreError();
  };
  bool refused = false;
  exec->OnStarted = [&](const executor::ProcessIdentity& id) {
    absl::Status err = recordStart(*store, commandId, id);
    refused = !err.ok();
    return err;
  };
  auto result = exec->Run(ctx);
  if (startRefused != nullptr) *startRefused = refused;
  return result;
}

ExecutionOutcome processExecution(ExecutionDeps& deps, CancelRegistry& cancels,
                                  const CommandHeader& header) {
  CommandHeader current = header;
  const std::string& commandId = header.commandid();
  // A cancel, from the moment the command is taken, ends the content download (as does the
  // agent's stop) and keeps the script from starting.
  base::ContextPtr command = base::Context::WithCancel(base::Context::Background(deps.clock()));
  base::ContextPtr download = base::Context::WithCancel(deps.stopContext());
  cancels.putCancel(commandId, [command, download] {
    command->Cancel();
    download->Cancel();
  });
  auto [content, err] = fetchCommand(deps, current, download);
  download->Cancel();
  std::optional<executor::ExecResult> result;
  bool startRefused = false;
  if (err.ok()) {
    std::tie(result, err) =
        executeCommand(deps, cancels, current, *content, command, &startRefused);
  } else {
    cancels.takeCancel(commandId);
  }
  if (startRefused) {
    // Nothing ran: the store could not record the start. The command is taken again later.
    return {CommandState::IN_PROGRESS, absl::OkStatus(), false, true};
  }
  if (!result && !err.ok() && deps.stopContext()->Done() && !command->Done()) {
    // The agent's stop cut the download short: nothing was decided about the command, which
    // runs after the restart.
    TLOG("command {} was not started: the agent is stopping", commandId);
    return {CommandState::IN_PROGRESS, absl::OkStatus(), false, true};
  }
  statusMessage status;
  populateStatus(status, result, err);
  bool stored = false;
  absl::Status reportError =
      updateExecutionStatus(deps, current, content ? &*content : nullptr, status, &stored);
  // A report that failed before it decided the state (no instance metadata) leaves it open;
  // the state to record is decided the same way the report would have.
  return {getState(status), reportError, stored, false, stored && reportMayPassLater(reportError)};
}

ExecutionOutcome failUnfinishedCommand(ExecutionDeps& deps, const CommandHeader& header,
                                       const std::string& reason) {
  CommandHeader current = header;
  statusMessage status;
  populateStatus(status, std::nullopt, absl::AbortedError(reason));
  bool stored = false;
  absl::Status reportError = updateExecutionStatus(deps, current, nullptr, status, &stored);
  return {getState(status), reportError, stored, false, stored && reportMayPassLater(reportError)};
}

CommandExecution NewCommandExecution(std::shared_ptr<ExecutionDeps> deps) {
  CommandExecution execution;
  execution.run = [deps](CancelRegistry& cancels, const CommandHeader& header) {
    return processExecution(*deps, cancels, header);
  };
  execution.failUnfinished = [deps](const CommandHeader& header, const std::string& reason) {
    return failUnfinishedCommand(*deps, header, reason);
  };
  execution.resendFinalReport = [deps](const CommandHeader& header) {
    absl::Status err = resendFinalReport(*deps, header);
    return ExecutionOutcome{header.commandstate(), err, true, false, reportMayPassLater(err)};
  };
  return execution;
}

}  // namespace tolvex::plugin
