/*
 * Runs a deployment manifest that arrives as a command's content in place of a script.
 * isCodeDeployContent first screens the file with a streaming JSON pass (DeploymentIdFinder) and
 * only then parses the full manifest. executeCodeDeployManifest checks the identifiers, builds the
 * variables (vault secrets included), opens the stage log, downloads artifacts and trims old
 * deployment directories. It then hands a StepRun bundle to executeDeploymentSpec, which copies
 * files and runs the steps in order through executeStep and executeCommandStep. Each command
 * step's script is written into the command store and run by a shell whose output goes to the
 * stage log, and the first failing step ends the run with its result.
 */
#include "plugins/tolvex/deploy.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/deploy/deploy_clients.h"
#include "plugins/tolvex/deploy/deployutils/deploy_cleanup.h"
#include "plugins/tolvex/deploy/deployutils/deploy_io.h"
#include "plugins/tolvex/deploy/download.h"
#include "plugins/tolvex/status.h"
#include "sdk/common/crypto.h"

namespace tolvex::plugin {
namespace {

using clouddeploy::DeploymentCommandStep;
using clouddeploy::DeploymentManifest;
using clouddeploy::DeploymentSpec;
using deployutils::DeployLevel;
using deployutils::DeploymentLogger;
using deployutils::WriteDeploymentLog;
using RunResult = std::pair<std::optional<executor::ExecResult>, absl::Status>;

// Finds the top-level "deploymentId" while checking that the whole input is one JSON object,
// without building the document: most command contents are scripts, and a script file may be
// of any size. A member given more than once counts with its last value, as in the document
// that the manifest parser builds.
class DeploymentIdFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Clearing typeMismatch_ as well lets a null repeated after a wrong-typed value win:
  // {"deploymentId":5,"deploymentId":null} ends with no identifier and no mismatch, and a later
  // string can still set it.
  bool null() override {
    // null leaves the identifier absent, as if the member were missing.
    if (depth_ == 1 && key_ == "deploymentId") {
      id_.reset();
      typeMismatch_ = false;
      return true;
    }
    return value(false);
  }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  // A top-level deploymentId string replaces any earlier value and clears a mismatch from an
  // earlier duplicate, so {"deploymentId":1,"deploymentId":"d1"} is found with "d1". Strings
  // elsewhere go through value(true) and never count as a mismatch.
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "deploymentId") {
      id_ = s;
      typeMismatch_ = false;
      return true;
    }
    return value(true);
  }
  bool binary(binary_t&) override { return value(false); }
  // The outer object sets topIsObject_ before value() runs, so value() lets it through at depth 0.
  // An object nested directly under deploymentId is a mismatch through value(false). depth_ counts
  // open containers: 1 means inside the outer object.
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    if (!value(false)) return false;
    ++depth_;
    return true;
  }
  // Only keys of the outer object are kept. Keys inside nested containers leave key_ at the last
  // outer key, which does no harm because value() only looks at depth 1.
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
  // Returning false makes sax_parse return false rather than throw, so a malformed file simply
  // counts as no manifest.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Whether the input was an object with a non-empty string "deploymentId".
  bool found() const { return topIsObject_ && !typeMismatch_ && id_ && !id_->empty(); }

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
  // Set by the last non-string value under deploymentId, and cleared by a later string or null for
  // the same key.
  bool typeMismatch_ = false;
  std::string key_;
  std::optional<std::string> id_;
};

// Whether the file is a JSON object with a non-empty string deploymentId, read as a stream.
bool looksLikeManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Scripts almost never start with "{": look before parsing anything.
  char first = 0;
  // Skips only the four JSON whitespace characters; an empty or all-whitespace file fails the
  // check below.
  while (in.get(first) && (first == ' ' || first == '\t' || first == '\n' || first == '\r')) {
  }
  if (!in || first != '{') return false;
  // The '{' is put back so the parser sees the whole object.
  in.unget();
  DeploymentIdFinder finder;
  try {
    // The last argument makes the parse strict: anything after the closing brace, such as a second
    // object, fails it.
    if (!nlohmann::json::sax_parse(in, &finder, nlohmann::json::input_format_t::json, true)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return finder.found();
}

// An identifier that names a directory: one plain path segment.
absl::Status checkPathSegment(std::string_view what, const std::string& value) {
  // Example: "", "..", "a/b" and a name with an embedded NUL are refused, while "d1" and "stage.1"
  // pass. The value is joined under the working-directory root, so one segment puts it exactly one
  // level below that root.
  if (value.empty() || value == "." || value == ".." ||
      value.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return absl::InvalidArgumentError(
        fmt::format("the deployment's {} \"{}\" is not a plain directory name", what, value));
  }
  return absl::OkStatus();
}

std::string errText(const absl::Status& err) { return base::ErrorText(err); }

void info(DeploymentLogger* log, std::string_view msg) {
  WriteDeploymentLog(log, msg, DeployLevel::kInfo);
}
void error(DeploymentLogger* log, std::string_view msg) {
  WriteDeploymentLog(log, msg, DeployLevel::kError);
}

bool validShell(const std::string& shell) { return shell == "bash" || shell == "/bin/sh"; }

// Everything a step of one run needs.
struct StepRun {
  const DeploymentRun& run;
  const base::ContextPtr& ctx;
  const deploymentContext& dctx;
  const DeploymentSpec& spec;
  const std::string& stageKey;
  const std::string& stageLog;  // the stage's stdout file
  DeploymentLogger* log;
};

// Copies of files and folders out of the deployment's working directory. Every entry is
// attempted; the error is the last failure's.
absl::Status executeFileCopies(const deploymentContext& dctx,
                               const std::vector<clouddeploy::DeploymentFileCopy>& files,
                               DeploymentLogger* log) {
  // Only the most recent failure is returned; earlier ones appear only in the log.
  absl::Status last = absl::OkStatus();
  for (const clouddeploy::DeploymentFileCopy& copy : files) {
    const std::string source = copy.Source.value_or("");
    const std::string destination = copy.Destination.value_or("");
    info(log, fmt::format("id: {} copying file from: [{}] to [{}]", dctx.DeploymentID, source,
                          destination));
    absl::Status err = absl::OkStatus();
    if (source.empty()) {
      err = absl::InvalidArgumentError("when copying file source cannot be empty");
    } else if (destination.empty()) {
      err = absl::InvalidArgumentError("when copying file destination cannot be empty");
    } else {
      // The source is relative to the working directory, and the destination is used as given.
      // stat follows symbolic links, so a link to a directory is copied as a folder.
      const std::string path = dctx.WorkingDir + "/" + source;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        err = base::ErrnoError("stat", path, errno);
        error(log, fmt::format("failed to read stat {}", errText(err)));
      } else if (S_ISDIR(st.st_mode)) {
        err = deployutils::CopyFolder(path, destination);
      } else if (S_ISREG(st.st_mode)) {
        err = deployutils::CopyFile(path, destination);
      } else {
        // Reached for sources such as FIFOs, sockets and devices.
        err = absl::InvalidArgumentError("invalid source path");
      }
    }
    if (!err.ok()) {
      error(log, fmt::format("failed to copy source to destination, {}", errText(err)));
      last = err;
    }
  }
  return last;
}

// Runs one command step at position `index` (its onFailure steps run with the same position
// and so the same script path). A step without a command counts as succeeded.
RunResult executeCommandStep(const StepRun& s, size_t index, const DeploymentCommandStep& step) {
  const std::string name = step.Name.value_or("");
  info(s.log, fmt::format("executing command step for id:{}, name:{}", s.dctx.DeploymentID, name));
  const std::string command = step.Command.value_or("");
  if (command.empty()) {
    error(s.log, fmt::format("Command is empty for step: {}", name));
    // An empty command is logged as an error but returns success with no result, so the run goes
    // on to the next step.
    return {std::nullopt, absl::OkStatus()};
  }

  // The zero-based index names the script slot: the first step writes step-0 while the log calls
  // it step 1 of n. onFailure steps pass the same index and so rewrite that step's script.
  const std::string stepKey = fmt::format("step-{}", index);
  // A non-empty step runAs wins over the spec's; an empty or absent one falls back to the spec's,
  // and an empty result runs without sudo.
  const std::string user =
      step.RunAs && !step.RunAs->empty() ? *step.RunAs : s.spec.RunAs.value_or("");
  absl::StatusOr<std::string> script = deploymentStepScript(user, command);
  if (!script.ok()) {
    error(s.log, fmt::format("failed to write to phase step commands to {}", stepKey));
    return {std::nullopt, script.status()};
  }
  info(s.log, fmt::format("The command to be run is {}", *script));
  store::CmdStore* store = s.run.deps.commandStore();
  // A missing store becomes a failed-precondition error here, before store is used to find the
  // script path.
  absl::Status written = store == nullptr
                             ? absl::FailedPreconditionError("the command store is not open")
                             : store->WriteDeploymentPhaseStepScript(s.stageKey, stepKey, *script);
  if (!written.ok()) {
    error(s.log, fmt::format("failed to write to phase step commands to {}", stepKey));
    return {std::nullopt, written};
  }
  absl::StatusOr<std::string> scriptPath =
      store->Layout().AbsDeploymentPhaseStepScript(s.stageKey, stepKey);
  if (!scriptPath.ok()) return {std::nullopt, scriptPath.status()};

  // The default is bash. A step's own shell is checked here, and one invalid shell fails only that
  // step.
  std::string shell = "bash";
  if (step.Shell) {
    if (!validShell(*step.Shell)) {
      const std::string msg = fmt::format("step value for shell \"{}\" is invalid", *step.Shell);
      error(s.log, msg);
      return {std::nullopt, absl::InvalidArgumentError(msg)};
    }
    shell = *step.Shell;
  } else if (s.spec.Shell) {
    shell = *s.spec.Shell;  // checked before the first step
  }
  info(s.log, fmt::format("using {} as the step level shell for step {}", shell, index));

  std::vector<std::string> env;
  env.reserve(s.dctx.Variables.size());
  // Variables come from a std::map, so the environment lists them sorted by name, vault values
  // included.
  for (const auto& [varName, value] : s.dctx.Variables) env.push_back(varName + "=" + value);

  std::shared_ptr<executor::Executor> exec = executor::NewCaptureInFile(
      executor::NewCommand(shell, {"-c", *scriptPath}), s.stageLog, s.run.deps.runtime());
  exec->SetWorkingDir(s.dctx.WorkingDir);
  exec->SetEnvironmentVariables(env);
  exec->ProgressFunc = [](const std::string& format, const std::vector<std::string>& values) {
    TLOG("{}", executor::FormatProgress(format, values));
  };
  if (s.run.onStepStarted) exec->OnStarted = s.run.onStepStarted;

  // Within the command's own limit: the step ends at whichever comes first.
  base::ContextPtr stepCtx = base::Context::WithTimeout(
      s.ctx, stepTimeLimit(step.TimeoutInSeconds, s.spec.TimeoutInSeconds));
  auto [result, err] = exec->Run(stepCtx);
  stepCtx->Cancel();
  if (!err.ok()) {
    error(s.log, fmt::format("failed to execute command {}", errText(err)));
    // Only a failed run returns the executor's result; a successful step's result is dropped, so
    // the caller sees a result only when something failed.
    return {std::move(result), err};
  }
  return {std::nullopt, absl::OkStatus()};
}

// One step: a command step with its onFailure steps; any other kind is not run.
RunResult executeStep(const StepRun& s, size_t index, const clouddeploy::DeploymentStep& step) {
  // Steps of other kinds count as succeeded without running anything.
  if (step.Kind() != clouddeploy::StepKind::kCommand) return {std::nullopt, absl::OkStatus()};
  // The static_cast relies on Kind() reporting kCommand only for DeploymentCommandStep objects.
  const auto& command = static_cast<const DeploymentCommandStep&>(step);
  RunResult outcome = executeCommandStep(s, index, command);
  if (outcome.second.ok() || !command.OnFailure) return outcome;
  const std::string name = command.Name.value_or("");
  error(s.log, fmt::format("Step {} failed, now executing onFailure action steps", name));
  // Each onFailure step runs even if an earlier one failed, and their failures are only logged.
  for (const DeploymentCommandStep& onFailure : *command.OnFailure) {
    error(s.log, fmt::format("Executing onFailure step name {}", onFailure.Name.value_or("")));
    // Their own onFailure members are never run.
    RunResult handled = executeCommandStep(s, index, onFailure);
    if (!handled.second.ok()) {
      error(s.log, fmt::format("OnFailure action for Step {} failed", name));
      error(s.log, errText(handled.second));
    }
  }
  return outcome;  // the step's first failure stands
}

// The steps in order; the first failure ends the run with that step's result and error.
RunResult executeSteps(const StepRun& s) {
  if (!s.spec.Steps) return {std::nullopt, absl::OkStatus()};
  const auto& steps = *s.spec.Steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Null entries are skipped without logging but keep their position, so later steps still use
    // their own index for step-<i>.
    if (steps[i] == nullptr) continue;
    const std::string name = steps[i]->GetName().value_or("");
    info(s.log, fmt::format("executing step {} of {}, name:{}", i + 1, steps.size(), name));
    RunResult outcome = executeStep(s, i, *steps[i]);
    if (!outcome.second.ok()) {
      error(s.log, "Step " + name + " failed");
      error(s.log, errText(outcome.second));
      return outcome;
    }
    info(s.log, "Step " + name + " succeeded");
  }
  return {std::nullopt, absl::OkStatus()};
}

// The order is file copies, then the spec-level shell check, then the steps. A failed copy means
// no step runs, and an invalid spec shell is caught once here so that executeCommandStep can use
// it unchecked.
RunResult executeDeploymentSpec(const StepRun& s) {
  if (s.spec.Files) {
    if (absl::Status err = executeFileCopies(s.dctx, *s.spec.Files, s.log); !err.ok()) {
      error(s.log, "could not copy source to destination");
      error(s.log, "Step FileCopy failed");
      error(s.log, errText(err));
      return {std::nullopt, err};
    }
  }
  // Logged also when the spec lists no files.
  info(s.log, "Step FileCopy succeeded");
  if (s.spec.Shell) {
    if (!validShell(*s.spec.Shell)) {
      return {std::nullopt,
              absl::InvalidArgumentError(
                  fmt::format("deployment spec value for shell \"{}\" is invalid", *s.spec.Shell))};
    }
    info(s.log, fmt::format("using {} as the deployment spec level shell", *s.spec.Shell));
  }
  RunResult outcome = executeSteps(s);
  if (!outcome.second.ok()) error(s.log, "could not execute deployment execute steps");
  return outcome;
}

}  // namespace

std::optional<DeploymentManifest> isCodeDeployContent(const std::string& path) {
  // Two passes: the streaming check rejects scripts cheaply, and the full parse then builds the
  // manifest. Content that passes the first but fails the second is run as a script rather than
  // reported as a failed deployment.
  if (!looksLikeManifest(path)) return std::nullopt;
  absl::StatusOr<DeploymentManifest> manifest = clouddeploy::ParseDeploymentManifestFile(path);
  if (!manifest.ok()) {
    TLOG("content at {} names a deployment but is not a valid manifest, running it as a script: {}",
         path, errText(manifest.status()));
    return std::nullopt;
  }
  // Checked again on the parsed manifest; nullopt here also means the content runs as a script.
  if (!manifest->DeploymentId || manifest->DeploymentId->empty()) return std::nullopt;
  return *std::move(manifest);
}

absl::StatusOr<std::string> deploymentStepScript(const std::string& user,
                                                 const std::string& command) {
  // Example: user "" or kAgentRunAsUser with command "make" gives "make\n"; user "deploy" gives
  // "/usr/bin/sudo -n -u deploy -E make\n". Here -n stops sudo from prompting, and -E keeps the
  // step's variables.
  if (user.empty() || user == kAgentRunAsUser) return command + "\n";
  auto plainName = [](const std::string& u) {
    // "#" followed only by digits is a numeric uid, as in "#1001"; "#" alone or "#10a" falls
    // through to the loop, which refuses the '#'.
    if (u.size() > 1 && u[0] == '#') {
      return u.find_first_not_of("0123456789", 1) == std::string::npos;
    }
    // u is not empty here, thanks to the early return above, so front() is valid.
    if (u.front() == '-') return false;
    for (size_t i = 0; i < u.size(); ++i) {
      const char c = u[i];
      // '$' is allowed only as the last character, so "host$" passes and "a$b" is refused; a
      // space, ';' or any other character outside this set refuses the name.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-' || (c == '$' && i + 1 == u.size());
      if (!ok) return false;
    }
    return true;
  };
  if (!plainName(user)) {
    return absl::InvalidArgumentError(
        fmt::format("runAs \"{}\" is not a user name: refused", user));
  }
  return "/usr/bin/sudo -n -u " + user + " -E " + command + "\n";
}

base::Duration stepTimeLimit(const std::optional<int64_t>& step,
                             const std::optional<int64_t>& spec) {
  auto seconds = [](int64_t s) -> base::Duration {
    // Zero or a negative value gives a zero limit, so the step's context expires at once.
    if (s <= 0) return base::Duration::zero();
    // Counts at or above the largest representable number of seconds clamp to Duration::max, so
    // converting a huge value cannot overflow.
    constexpr int64_t kMax =
        std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
    return s >= kMax ? base::Duration::max() : base::Duration(std::chrono::seconds(s));
  };
  // A present step value wins even when 0 or negative; only a spec value of 0 falls through to the
  // default. Example: step unset and spec 0 give 60 s, step 0 and spec 30 give zero, and step
  // unset with spec 45 gives 45 s.
  if (step) return seconds(*step);
  if (spec && *spec != 0) return seconds(*spec);
  return kDefaultStepTimeLimit;
}

absl::StatusOr<deploymentContext> buildDeploymentContext(const DeploymentRun& run,
                                                         const base::ContextPtr& ctx,
                                                         const DeploymentManifest& manifest,
                                                         const std::string& workingDir) {
  deploymentContext dctx;
  dctx.CommandID = run.commandId;
  dctx.DeploymentID = manifest.DeploymentId.value_or("");
  dctx.WorkingDir = workingDir;
  dctx.Variables["ZRI_DEVOPS_DEPLOYMENT_ID"] = manifest.DeploymentId.value_or("");
  dctx.Variables["ZRI_DEVOPS_PIPELINE_ID"] = manifest.PipelineId.value_or("");
  dctx.Variables["ZRI_DEVOPS_STAGE_ID"] = manifest.StageId.value_or("");
  // Precondition: manifest.DeploymentSpec is present; executeCodeDeployManifest checks this before
  // calling.
  const clouddeploy::DeploymentSpec& spec = *manifest.DeploymentSpec;
  if (!spec.Env) return dctx;
  if (spec.Env->Variables) {
    // Plain variables replace built-ins of the same name.
    for (const auto& [name, value] : *spec.Env->Variables) dctx.Variables[name] = value;
  }
  if (!spec.Env->VaultVariables) return dctx;

  // Clients are needed only when vault variables exist, so a manifest without them runs without
  // cloud clients.
  DeploymentClients* clients = run.deps.deploymentClients();
  if (clients == nullptr) return absl::FailedPreconditionError("no cloud clients for deployments");
  // One secrets client serves every vault variable.
  auto secretsClient = clients->newSecretsClient();
  if (!secretsClient.ok()) return secretsClient.status();
  for (const auto& [name, secretId] : *spec.Env->VaultVariables) {
    secrets::GetSecretBundleRequest request;
    request.SecretId = secretId;
    request.Stage = std::string(secrets::kStageCurrent);
    auto bundle = (*secretsClient)->GetSecretBundle(ctx, request);
    // The first failing secret aborts the whole context. Its status code is kept, and the message
    // names only the variable and the secret id.
    if (!bundle.error.ok()) {
      return absl::Status(bundle.error.code(),
                          fmt::format("failed to initialize vault variable: {} from secret: {}. "
                                      "Error: {}",
                                      name, secretId, errText(bundle.error)));
    }
    const auto& content = bundle.response.SecretBundle.SecretBundleContent;
    // Content that is missing or not marked base64 is refused rather than used raw.
    if (!content || content->ContentType.value_or("") != secrets::kBase64ContentType) {
      return absl::InvalidArgumentError(fmt::format(
          "failed getting details for vault varaible: {} from secret: {}", name, secretId));
    }
    absl::StatusOr<std::string> value = sdk::Base64Decode(content->Content.value_or(""));
    if (!value.ok()) return value.status();
    dctx.Variables[name] = *std::move(value);
  }
  return dctx;
}

std::pair<std::optional<executor::ExecResult>, absl::Status> executeCodeDeployManifest(
    const DeploymentRun& run, const base::ContextPtr& ctx, const DeploymentManifest& manifest) {
  // Checked first, because the store supplies the working-directory root and the step scripts.
  store::CmdStore* store = run.deps.commandStore();
  if (store == nullptr) {
    return {std::nullopt, absl::FailedPreconditionError("the command store is not open")};
  }
  const std::string deploymentId = manifest.DeploymentId.value_or("");
  const std::string stageId = manifest.StageId.value_or("");
  // Checks deploymentId and then stageId, since both become directory names below.
  for (auto [what, value] :
       {std::pair<std::string_view, const std::string&>{"deploymentId", deploymentId},
        {"stageId", stageId}}) {
    if (absl::Status err = checkPathSegment(what, value); !err.ok()) {
      TLOG("{}", errText(err));
      return {std::nullopt, err};
    }
  }
  // Checked before building the context, which dereferences the spec.
  if (!manifest.DeploymentSpec) {
    const std::string msg =
        fmt::format("deployment {} has no deploymentSpec: nothing to run", deploymentId);
    TLOG("{}", msg);
    return {std::nullopt, absl::InvalidArgumentError(msg)};
  }
  const store::StateLayout& layout = store->Layout();
  const std::string wdRoot = layout.WorkingDirRoot();
  const std::string workingDir = wdRoot + "/" + deploymentId;

  absl::StatusOr<deploymentContext> dctx = buildDeploymentContext(run, ctx, manifest, workingDir);
  if (!dctx.ok()) {
    // The stage log is not open yet: the main log has it.
    error(nullptr, errText(dctx.status()));
    return {std::nullopt, dctx.status()};
  }
  TLOG("Executing stageID{}", stageId);

  // Example: with deploymentId "d1" and stageId "s1", stageKey is "d1/s1" (the store's key for
  // step scripts and for the upload), stageDir is <wd root>/d1/s1 and stageLog is <wd
  // root>/d1/s1/stdout.
  const std::string stageKey = deploymentId + "/" + stageId;
  const std::string stageDir = workingDir + "/" + stageId;
  const std::string stageLog = stageDir + "/stdout";
  absl::StatusOr<std::shared_ptr<DeploymentLogger>> opened =
      DeploymentLogger::Open(stageDir, stageLog, stageKey, run.deps.clock());
  if (!opened.ok()) {
    // One deployment whose log cannot be written fails; the agent and its other commands go on.
    error(nullptr, fmt::format("failed to open the deployment log {}: {}", stageLog,
                               errText(opened.status())));
    return {std::nullopt, opened.status()};
  }
  // The raw pointer stays valid while opened holds the shared_ptr, which lives to the end of this
  // function.
  DeploymentLogger* log = opened->get();

  info(log, fmt::format("cloud deploy pipelineId:{}, deploymentID:{}, stageId:{}, commandId:{}",
                        manifest.PipelineId.value_or(""), deploymentId, stageId, run.commandId));
  info(log, "Downloading artifacts");
  // Every artifact is attempted, and downloadErr keeps the last failure. Any failure stops the
  // deployment before the clean-up and the steps.
  absl::Status downloadErr = absl::OkStatus();
  if (manifest.Artifacts && manifest.Artifacts->Items) {
    DeploymentClients* clients = run.deps.deploymentClients();
    for (const clouddeploy::DeploymentArtifact& artifact : *manifest.Artifacts->Items) {
      // The requests themselves are not bound to the command's time limit (the request
      // layer's limits apply); a run that has ended starts no further request.
      absl::Status err =
          clients == nullptr
              ? absl::FailedPreconditionError("no cloud clients for deployments")
              : downloadArtifact(ctx, ArtifactDownloadDeps{*clients, *store, run.deps.clock()},
                                 deploymentId, workingDir, artifact, log);
      if (!err.ok()) downloadErr = err;
    }
  }
  if (!downloadErr.ok()) {
    error(log, fmt::format("failed to download artifacts {}", errText(downloadErr)));
    return {std::nullopt, downloadErr};
  }
  info(log, "Download artifact(s) succeeded");

  // A failed clean-up is only logged, and the steps still run.
  if (absl::Status err =
          deployutils::CleanUpDeployLogDirs(wdRoot, workingDir, kDeploymentDirsKept, log);
      !err.ok()) {
    error(log, fmt::format("failed to clean up deployment log directories {}", errText(err)));
  } else {
    info(log, "deployment log directories clean up succeeded");
  }

  const StepRun steps{run, ctx, *dctx, *manifest.DeploymentSpec, stageKey, stageLog, log};
  auto [result, err] = executeDeploymentSpec(steps);
  if (!err.ok()) error(log, fmt::format("failed to execute deployment spec {}", errText(err)));
  // Without a failed step's process there is no result for a failure (the command run reports
  // it as such); a run that succeeded without one reports exit code 0 and the command's output
  // file.
  if (!result && err.ok()) {
    executor::ExecResult none;
    none.ExitCode = 0;
    none.CombinedOutputFilePath = layout.AbsCombinedOutputFilePath(run.commandId).value_or("");
    result = std::move(none);
  }

  // Runs whether or not the steps succeeded, and before the upload.
  deployutils::cleanUpDownloadedArtifacts(stageDir, log);
  // An absent ObjectStoragePar is passed as an empty string. A failed upload is logged but does
  // not change the returned error or result.
  if (absl::Status uploaded =
          uploadToObjectStorageURL(run.deps, manifest.ObjectStoragePar.value_or(""), stageKey);
      !uploaded.ok()) {
    error(log,
          fmt::format("failed uploading deployment: {} logs {}", deploymentId, errText(uploaded)));
  }
  return {std::move(result), err};
}

}  // namespace tolvex::plugin
