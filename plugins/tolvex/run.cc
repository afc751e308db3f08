#include "plugins/tolvex/run.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"

namespace tolvex::plugin {
namespace {

using store::CommandHeader;
using store::CommandState;

// Finds the top-level "deploymentId" while checking that the whole input is one JSON object,
// without building the document.
class DeploymentIdFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override {
    // null leaves the identifier absent, as if the member were missing.
    if (depth_ == 1 && key_ == "deploymentId") {
      id_.reset();
      return true;
    }
    return value(false);
  }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "deploymentId") {
      id_ = s;
      return true;
    }
    return value(true);
  }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    if (!value(false)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(false)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The identifier when the input was an object with a non-empty string "deploymentId".
  std::optional<std::string> id() const {
    return topIsObject_ && !typeMismatch_ && id_ && !id_->empty() ? id_ : std::nullopt;
  }

 private:
  // A value at the top level of the object: one of a type other than text under
  // "deploymentId" means the document is no manifest. A top-level value that is not an
  // object ends the parse.
  bool value(bool isString) {
    if (depth_ == 0 && !topIsObject_) return false;
    if (depth_ == 1 && key_ == "deploymentId" && !isString) {
      typeMismatch_ = true;
      id_.reset();
    }
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool typeMismatch_ = false;
  std::string key_;
  std::optional<std::string> id_;
};

}  // namespace

base::Duration executionTimeLimit(const InstanceAgentCommandContentInfo& content) {
  if (!content.ExecutionTimeOutInSeconds) return kDefaultExecutionTimeOut;
  const int64_t seconds = *content.ExecutionTimeOutInSeconds;
  if (seconds <= 0) return base::Duration::zero();
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  if (seconds >= kMaxSeconds) return base::Duration::max();
  return std::chrono::seconds(seconds);
}

std::optional<DeploymentManifestRef> isCodeDeployContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Scripts almost never start with "{": look before parsing anything.
  char first = 0;
  while (in.get(first) && (first == ' ' || first == '\t' || first == '\n' || first == '\r')) {
  }
  if (!in || first != '{') return std::nullopt;
  in.unget();
  DeploymentIdFinder finder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(in, &finder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  std::optional<std::string> id = finder.id();
  if (!id) return std::nullopt;
  return DeploymentManifestRef{*std::move(id)};
}

std::pair<std::optional<executor::ExecResult>, absl::Status> executeCodeDeployManifest(
    const base::ContextPtr& /*ctx*/, const std::string& commandId,
    const DeploymentManifestRef& manifest) {
  TLOG("{}: deployment {} of command {} is not run", kDeploymentsNotBuilt, manifest.deploymentId,
       commandId);
  return {std::nullopt, absl::UnimplementedError(
                            fmt::format("{}: deployment {} of command {} was not run",
                                        kDeploymentsNotBuilt, manifest.deploymentId, commandId))};
}

std::pair<std::optional<executor::ExecResult>, absl::Status> executeCommand(
    ExecutionDeps& deps, CancelRegistry& cancels, const CommandHeader& header,
    const InstanceAgentCommandContentInfo& content) {
  const std::string& commandId = header.commandid();
  store::CmdStore* store = deps.commandStore();
  // The caller's copy may be older than a cancellation persisted since the command was taken.
  absl::StatusOr<std::optional<CommandHeader>> current =
      store != nullptr ? store->CommandGet(commandId)
                       : absl::FailedPreconditionError("local command store is not open");
  if (!current.ok() || !current->has_value()) {
    TLOG("failed to get state for seq:{}, id:{}", header.autosequenceid(), commandId);
    return {std::nullopt, absl::FailedPreconditionError(
                              fmt::format("failed to get command state {}", commandId))};
  }
  const CommandHeader fresh = **current;
  if (fresh.requestedcancel()) {
    TLOG("command has been canceled, so not starting it");
    return {std::nullopt, absl::CancelledError(base::kCanceled)};
  }
  TLOG("executing command:{}", commandId);

  const store::StateLayout& layout = store->Layout();
  absl::StatusOr<std::string> scriptPath = layout.AbsScriptFilePath(commandId);
  absl::StatusOr<std::string> outputPath = layout.AbsCombinedOutputFilePath(commandId);
  if (!scriptPath.ok()) return {std::nullopt, scriptPath.status()};
  if (!outputPath.ok()) return {std::nullopt, outputPath.status()};

  if (!content.ExecutionTimeOutInSeconds) {
    TLOG("command {} has no execution time limit, running it with the default limit of {}",
         commandId, base::FormatGoDuration(kDefaultExecutionTimeOut));
  }
  // Not derived from the plugin's own context: stopping the plugin does not end a run.
  base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(deps.clock()),
                                                    executionTimeLimit(content));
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

  if (std::optional<DeploymentManifestRef> manifest = isCodeDeployContent(*scriptPath)) {
    TLOG("executing manifest content at {}", *scriptPath);
    return executeCodeDeployManifest(ctx, commandId, *manifest);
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
  return exec->Run(ctx);
}

ExecutionOutcome processExecution(ExecutionDeps& deps, CancelRegistry& cancels,
                                  const CommandHeader& header) {
  CommandHeader current = header;
  auto [content, err] = fetchCommand(deps, current);
  std::optional<executor::ExecResult> result;
  if (err.ok()) {
    std::tie(result, err) = executeCommand(deps, cancels, current, *content);
  }
  statusMessage status;
  populateStatus(status, result, err);
  absl::Status reportError =
      updateExecutionStatus(deps, current, content ? &*content : nullptr, status);
  // A report that failed before it decided the state (no instance metadata) leaves it open;
  // the state to record is decided the same way the report would have.
  return {getState(status), reportError};
}

CommandExecution NewCommandExecution(std::shared_ptr<ExecutionDeps> deps) {
  return [deps = std::move(deps)](CancelRegistry& cancels, const CommandHeader& header) {
    return processExecution(*deps, cancels, header);
  };
}

}  // namespace tolvex::plugin
