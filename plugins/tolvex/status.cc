/*
 * Turns a finished or in-progress command run into the command service's execution update.
 * populateStatus and getState settle the state and exit code in a statusMessage, and
 * uploadCommandOutput delivers the output and records any upload failure in that same record.
 * serializeMessageMap runs only after the upload, so the message carries those errors. postStatus
 * then builds the request and, for a final report, stores the encoded request with the final state
 * through storeFinalState before sendUpdate may send it. resendFinalReport reads that stored
 * record back and sends it again, which is why the retry token is filled before encoding.
 */
#include "plugins/tolvex/status.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/strings/match.h"
#include "agent/common/control/jitter.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "agent/common/objectstore/objectstore.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "base/truncate.h"
#include "plugins/tolvex/cmdproto/text.h"
#include "sdk/common/retry.h"
#include "sdk/common/service_error.h"
#include "sdk/objectstorage/transfer/upload_manager.h"

namespace tolvex::plugin {
namespace {

using instanceagent::InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails;
using instanceagent::InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails;
using instanceagent::InstanceAgentCommandExecutionOutputViaTextDetails;
using instanceagent::InstanceAgentCommandOutputViaObjectStorageTupleDetails;
using instanceagent::InstanceAgentCommandOutputViaObjectStorageUriDetails;
using instanceagent::UpdateInstanceAgentCommandExecutionRequest;
using store::CommandState;

// The run context's two reasons, as the executor and the command run return them.
bool IsDeadlineReason(const absl::Status& err) {
  // Both the code and the exact message must match, so a deadline or cancel error with any other
  // text stays a plain FAILED in populateStatus.
  return absl::IsDeadlineExceeded(err) && err.message() == base::kDeadlineExceeded;
}
bool IsCanceledReason(const absl::Status& err) {
  return absl::IsCancelled(err) && err.message() == base::kCanceled;
}

// Enough bytes of the output file for any cut at kMaxOutputChars: a character takes at most
// 4 bytes, so these bytes hold the first kMaxOutputChars characters whole and show whether
// one more follows.
constexpr size_t kOutputReadBytes = 4 * kMaxOutputChars + 1;

// Reads at most kOutputReadBytes of the combined output. With no store open, the inline text is
// empty rather than an error.
std::string readTruncatedOutput(ExecutionDeps& deps, const std::string& commandId) {
  store::CmdStore* store = deps.commandStore();
  if (store == nullptr) return "";
  return truncateOutput(store->ReadCombinedOutput(commandId, kOutputReadBytes));
}

// With no store, a default StateLayout is asked for the path. When the layout yields none, the
// empty string fails stat in isEmptyResultFile, which then counts it as not empty.
std::string outputPath(ExecutionDeps& deps, const std::string& key) {
  store::CmdStore* store = deps.commandStore();
  store::StateLayout layout = store != nullptr ? store->Layout() : store::StateLayout();
  return layout.AbsCombinedOutputFilePath(key).value_or("");
}

// A failed upload fails a run that had succeeded; a run that had failed keeps its exit code.
void noteUploadFailure(statusMessage& status, const absl::Status& err) {
  if (err.ok()) return;
  if (status.exitCode == 0) {
    status.state = CommandState::FAILED;
    status.exitCode = 1;
  }
  status.errs.push_back(err);
}

}  // namespace

void populateStatus(statusMessage& status, const std::optional<executor::ExecResult>& result,
                    const absl::Status& error) {
  // An error first sets FAILED and code 1. The deadline and cancel checks then replace only the
  // state and push a second, fixed text, so errs holds two entries in those cases.
  if (!error.ok()) {
    status.exitCode = 1;
    status.state = CommandState::FAILED;
    status.errs.push_back(error);
    if (IsDeadlineReason(error)) {
      status.state = CommandState::TIMED_OUT;
      status.errs.push_back(absl::DeadlineExceededError(kExecutionTimedOut));
    } else if (IsCanceledReason(error)) {
      status.state = CommandState::CANCELED;
      status.errs.push_back(absl::CancelledError(kExecutionCanceled));
    }
  }
  // A result overrides the exit code set above. For example, a timed-out run that also returned
  // exit code 137 reports TIMED_OUT with 137, and the runtime is rounded to whole milliseconds
  // first.
  if (result) {
    status.exitCode = result->ExitCode;
    status.messages["execExitCode"] = result->ExitCode;
    status.messages["runtime"] =
        base::FormatGoDuration(base::RoundDuration(result->Runtime, std::chrono::milliseconds(1)));
  }
}

bool isTerminalState(CommandState state) { return cmdproto::IsTerminal(state); }

CommandState getState(statusMessage& status) {
  if (status.interim) {
    TLOG("interim in progress status");
    return CommandState::IN_PROGRESS;
  }
  // REBOOT_PENDING is kept as it is so that a zero exit code does not turn it into SUCCEEDED
  // before the reboot.
  if (isTerminalState(status.state) || status.state == CommandState::REBOOT_PENDING) {
    return status.state;
  }
  // Reached for any state that is neither terminal nor REBOOT_PENDING. Writing the result back
  // makes later calls return it through the terminal branch; for example, exit code 2 gives
  // FAILED.
  status.state = status.exitCode != 0 ? CommandState::FAILED : CommandState::SUCCEEDED;
  return status.state;
}

std::string_view getProtoToModelState(CommandState state) {
  switch (state) {
    case CommandState::IN_PROGRESS:
    case CommandState::REBOOT_PENDING:
      return instanceagent::kLifecycleStateInProgress;
    case CommandState::SUCCEEDED:
      return instanceagent::kLifecycleStateSucceeded;
    case CommandState::FAILED:
      return instanceagent::kLifecycleStateFailed;
    case CommandState::TIMED_OUT:
      return instanceagent::kLifecycleStateTimedOut;
    case CommandState::CANCELED:
      return instanceagent::kLifecycleStateCanceled;
    default:
      return instanceagent::kLifecycleStateAccepted;
  }
}

std::string truncate(std::string_view text, size_t n) { return base::TruncateRunes(text, n); }
std::string truncateOutput(std::string_view text) { return truncate(text, kMaxOutputChars); }
std::string truncateStatusMessage(std::string_view text) {
  return truncate(text, kMaxStatusMessageChars);
}

// Mutates status. "errs" is rebuilt from status.errs on each call rather than appended to, and
// with no errors any earlier "errs" entry stays. The character cut applies to the whole encoded
// object, not per field.
std::string serializeMessageMap(statusMessage& status) {
  if (!status.errs.empty()) {
    nlohmann::json errs = nlohmann::json::array();
    for (const absl::Status& e : status.errs) errs.push_back(base::ErrorText(e));
    status.messages["errs"] = std::move(errs);
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : status.messages) object[key] = value;
  return truncateStatusMessage(base::EncodeJSON(object));
}

sdk::RetryPolicy finalUpdateRetryPolicy() {
  sdk::RetryPolicy policy;
  policy.MaximumNumberAttempts = kFinalUpdateAttempts;
  // Any error from the call is retried. A response with no HTTP part and no error ends the
  // retries; for example, 409 is retried and 204 is not.
  policy.ShouldRetryOperation = [](const sdk::ZRIResponse* response, const absl::Status& error,
                                   uint64_t) {
    if (!error.ok()) return true;
    const sdk::HttpResponse* http = response != nullptr ? response->HTTPResponse() : nullptr;
    return http != nullptr && (http->status_code < 200 || http->status_code > 299);
  };
  policy.NextDuration = [](const sdk::ZRIResponse*, const absl::Status&, uint64_t attempt) {
    // Attempt 1 gives shift 0 (5 s), 2 gives 10 s, 3 gives 20 s. Attempt 0 is treated like 1, and
    // the cap at 30 keeps the shift of a 64-bit one in range.
    const uint64_t shift = attempt >= 1 ? std::min<uint64_t>(attempt - 1, 30) : 0;
    return kFinalUpdateFirstWait * (int64_t{1} << shift);
  };
  return policy;
}

std::shared_ptr<ExecutionOutputContent> uploadCommandOutput(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandContentInfo* content, statusMessage& status) {
  // Only the two object storage kinds dispatch. The static_casts rely on Kind() naming the
  // concrete details type, and null content or null output falls through to the inline path.
  const auto* output = content != nullptr ? content->Content.Output.get() : nullptr;
  if (output != nullptr) {
    switch (output->Kind()) {
      case instanceagent::VariantKind::kObjectStorageUri:
        return uploadExecutionStatusViaObjectStorageURI(
            deps, commandId,
            *static_cast<const InstanceAgentCommandOutputViaObjectStorageUriDetails*>(output),
            status);
      case instanceagent::VariantKind::kObjectStorageTuple:
        return uploadExecutionStatusViaObjectStorageTuple(
            deps, commandId,
            *static_cast<const InstanceAgentCommandOutputViaObjectStorageTupleDetails*>(output),
            status);
      case instanceagent::VariantKind::kText:
      case instanceagent::VariantKind::kUndecoded:
        break;
    }
  }
  return uploadExecutionStatusViaText(deps, commandId, status);
}

std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaText(ExecutionDeps& deps,
                                                                     const std::string& commandId,
                                                                     statusMessage& status) {
  auto details = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
  // No upload happens on this path, so errs holds only what earlier steps added when the message
  // is built.
  details->Text = readTruncatedOutput(deps, commandId);
  details->Message = serializeMessageMap(status);
  details->ExitCode = status.exitCode;
  return details;
}

std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaObjectStorageURI(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandOutputViaObjectStorageUriDetails& output, statusMessage& status) {
  std::string target = output.OutputUri;
  // A pre-authenticated URL for a bucket's object prefix: the command id names the object.
  if (target.size() >= 2 && absl::EndsWith(target, "o/")) target += commandId;
  // The command id is the upload key, the same key outputPath resolves to the output file.
  noteUploadFailure(status, uploadToObjectStorageURL(deps, target, commandId));
  auto details = std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageUriDetails>();
  details->OutputUri = target;
  details->Message = serializeMessageMap(status);
  details->ExitCode = status.exitCode;
  return details;
}

std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandOutputViaObjectStorageTupleDetails& tuple, statusMessage& status) {
  // The failure is recorded first so the details below carry the updated exit code and message.
  noteUploadFailure(status, uploadToObjectStorageTuple(deps, commandId, tuple));
  auto details =
      std::make_shared<InstanceAgentCommandExecutionOutputViaObjectStorageTupleDetails>();
  details->BucketName = tuple.BucketName;
  details->NamespaceName = tuple.NamespaceName;
  details->ObjectName = tuple.ObjectName;
  details->Message = serializeMessageMap(status);
  details->ExitCode = status.exitCode;
  return details;
}

bool isEmptyResultFile(const std::string& path) {
  // Zero-initialized; only st_size is read, and only after a successful stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    TLOG("Error while trying to find file size for {}. Err: {}", path,
         base::ErrorText(base::ErrnoError("stat", path, errno)));
    return false;
  }
  // Testing <= 0 rather than == 0 also covers a negative size of the signed off_t.
  if (st.st_size <= 0) {
    TLOG("File size for {} is {}. Not going to upload the empty file", path,
         static_cast<int64_t>(st.st_size));
    return true;
  }
  return false;
}

absl::Status uploadToObjectStorageURL(ExecutionDeps& deps, const std::string& url,
                                      const std::string& outputKey) {
  const std::string path = outputPath(deps, outputKey);
  // The empty check comes before the URL and client checks, so empty output succeeds even with no
  // URL or no HTTP client.
  if (isEmptyResultFile(path)) return absl::OkStatus();
  if (url.empty()) return absl::InvalidArgumentError("no pre-authenticated URL to upload to");
  std::shared_ptr<sdk::HTTPRequestDispatcher> http = deps.preauthHttpClient();
  if (http == nullptr) return absl::FailedPreconditionError("no HTTP client");
  // Part size and parallelism 0: the upload's defaults (parts of 32 MiB, 4 at a time).
  const std::vector<absl::Status> errs = objectstore::ZriUploadFileByUrl(
      base::Context::Background(deps.clock()), *http, path, url, std::nullopt, 0, 0);
  // Returns the first failing status in list order; an empty list counts as success.
  for (const absl::Status& err : errs) {
    if (!err.ok()) return err;
  }
  return absl::OkStatus();
}

absl::Status uploadToObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandOutputViaObjectStorageTupleDetails& tuple) {
  const std::string path = outputPath(deps, commandId);
  TLOG("uploading command status {} to object storage tuple", path);
  if (isEmptyResultFile(path)) return absl::OkStatus();
  // The jitter sleep happens only for a non-empty file, and before the client is created.
  control::DefaultJitterSleep(deps.runtime());
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> client =
      objectStorageClientOf(deps);
  if (!client.ok()) return client.status();
  // The try covers building the request, the upload and evalUploadResponse, so a throw anywhere
  // there becomes an Internal error instead of leaving the status path.
  try {
    objectstorage::transfer::UploadFileRequest request;
    request.NamespaceName = tuple.NamespaceName;
    request.BucketName = tuple.BucketName;
    request.ObjectName = tuple.ObjectName;
    request.ObjectStorageClient = *client;
    request.FilePath = path;
    // Timing starts after the jitter and client setup, so the logged duration covers the upload
    // alone.
    const base::MonoTime start = deps.clock().MonoNow();
    objectstorage::transfer::UploadResult upload =
        objectstorage::transfer::NewUploadManager().UploadFile(
            base::Context::Background(deps.clock()), std::move(request));
    if (!upload.error.ok()) {
      absl::Status err =
          sdk::WithMessage(upload.error,
                           "please ensure instance principal has allow write permission to object "
                           "storage. err: " +
                               base::ErrorText(upload.error));
      TLOG("{}", base::ErrorText(err));
      return err;
    }
    return evalUploadResponse(deps, upload.response, commandId, start);
  } catch (...) {
    // A fault inside the upload must not be reported as a delivered output.
    control::LogCurrentError("error in starting agent");
    return absl::InternalError("upload to object storage tuple failed with an unexpected fault");
  }
}

absl::Status evalUploadResponse(ExecutionDeps& deps,
                                const objectstorage::transfer::UploadResponse& response,
                                const std::string& commandId, base::MonoTime start) {
  const sdk::ZRIResponse* chosen = nullptr;
  std::optional<std::string> clientRequestId;
  // A single-part upload picks the PutObject response; every other type picks the multipart one. A
  // missing response of the chosen type, or one without a raw HTTP response, is an error even when
  // the upload reported none.
  if (response.Type == objectstorage::transfer::kSinglePartUpload) {
    if (response.SinglepartUploadResponse) {
      chosen = &*response.SinglepartUploadResponse;
      clientRequestId = response.SinglepartUploadResponse->ZvkClientRequestId;
    }
  } else if (response.MultipartUploadResponse) {
    chosen = &*response.MultipartUploadResponse;
    clientRequestId = response.MultipartUploadResponse->ZvkClientRequestId;
  }
  if (chosen == nullptr || chosen->RawResponse == nullptr) {
    return absl::InternalError("object storage upload response is nil");
  }
  sdk::CloseBodyIfValid(chosen->RawResponse);
  const int code = chosen->RawResponse->status_code;
  const std::string message = fmt::format(
      "upload script's output to object storage tuple: {} status: {}; took: {}, request-id: {}",
      commandId, code, base::FormatElapsed(deps.clock().MonoNow() - start),
      clientRequestId.value_or(""));
  // For example, 403 returns an Unknown error whose text begins "failed to upload script's
  // output", while 200 returns Ok.
  if (code < 200 || code > 299) {
    TLOG("failed to {}", message);
    return absl::UnknownError("failed to " + message);
  }
  TLOG("{}", message);
  return absl::OkStatus();
}

UpdateInstanceAgentCommandExecutionRequest getUpdateStatusRequest(
    store::CommandHeader& header, const std::string& instanceId,
    std::shared_ptr<ExecutionOutputContent> output, statusMessage& status) {
  UpdateInstanceAgentCommandExecutionRequest request;
  auto& details = request.UpdateInstanceAgentCommandExecutionDetails;
  details.InstanceId = instanceId;
  details.OutputContent = std::move(output);
  // getState may write status.state, and the header gets the same state here. That is why
  // postStatus later stores header.commandstate() as exactly the reported state.
  const CommandState state = getState(status);
  header.set_commandstate(state);
  details.LifecycleState = std::string(getProtoToModelState(state));
  TLOG("command state : {} , lifecycle: {}", cmdproto::CommandStateName(state),
       details.LifecycleState);
  // Interim requests get no retry policy set here.
  if (!status.interim) request.RequestMetadata.RetryPolicy = finalUpdateRetryPolicy();
  request.InstanceAgentCommandId = header.commandid();
  return request;
}

namespace {

absl::Status StoreNotOpen() {
  return absl::FailedPreconditionError("local command store is not open");
}

// Stores a final state, with the report that tells the service of it (when there is one), in
// one transaction. A store that refuses is asked again every kFinalStoreRetryInterval until it
// takes the write or the agent stops: a report is never sent for a final state that is not
// stored, since an agent ending after sending it would run the command again.
bool storeFinalState(ExecutionDeps& deps, store::CommandHeader& header, CommandState state,
                     const std::optional<std::string>& report) {
  // The stop context is taken once, but the store pointer is re-read each round, so a store that
  // opens in the meantime is used on the next try.
  const base::ContextPtr stop = deps.stopContext();
  while (true) {
    store::CmdStore* store = deps.commandStore();
    auto stored = store == nullptr ? absl::StatusOr<store::CmdStore::CommandTxn>(StoreNotOpen())
                                   : store->UpdateCommand(header.commandid(), [&](auto& txn) {
                                       txn.header.set_commandstate(state);
                                       if (report) txn.runRecord = *report;
                                       return absl::OkStatus();
                                     });
    // On success the header is replaced by the stored one, so the caller holds exactly what was
    // committed.
    if (stored.ok()) {
      header = stored->header;
      return true;
    }
    TLOG("failed to save command: {}, execution state: {}, err:{}", header.commandid(),
         cmdproto::CommandStateName(state), base::ErrorText(stored.status()));
    // Only a store that may take the write later is asked again (a full disk, a lock, an I/O
    // error); a missing or damaged header, or a closed store, stays so.
    const absl::StatusCode code = stored.status().code();
    const bool transient =
        code == absl::StatusCode::kUnavailable || code == absl::StatusCode::kResourceExhausted ||
        code == absl::StatusCode::kInternal || code == absl::StatusCode::kUnknown ||
        code == absl::StatusCode::kPermissionDenied;
    if (!transient) return false;
    // WaitFor returning true is taken as the stop signal; otherwise the loop tries again after the
    // interval. For example, three kUnavailable refusals followed by success take about 30
    // seconds.
    if (stop->WaitFor(kFinalStoreRetryInterval)) {
      TLOG("not reporting command {}: its final state is not stored and the agent is stopping",
           header.commandid());
      return false;
    }
  }
}

// Sends one update and logs the answer.
absl::Status sendUpdate(ExecutionDeps& deps, const std::string& commandId,
                        UpdateInstanceAgentCommandExecutionRequest request) {
  absl::StatusOr<std::shared_ptr<CommandServiceClient>> client = deps.getCommandInternalClient();
  // A successful lookup that holds a null client is treated as a failure, so the client is never
  // dereferenced when null.
  if (!client.ok() || *client == nullptr) {
    absl::Status err =
        client.ok() ? absl::FailedPreconditionError("no command internal client") : client.status();
    TLOG("could not initialize command internal client, {}", base::ErrorText(err));
    return err;
  }
  control::DefaultJitterSleep(deps.runtime());
  const base::MonoTime start = deps.clock().MonoNow();
  sdk::OperationOutcome<instanceagent::UpdateInstanceAgentCommandExecutionResponse> out =
      (*client)->UpdateInstanceAgentCommandExecution(base::Context::Background(),
                                                     std::move(request));
  const std::string took = base::FormatElapsed(deps.clock().MonoNow() - start);
  // The client has closed the body; this is for responses that still hold one.
  sdk::CloseBodyIfValid(out.response.RawResponse);
  // The service's request id is logged only on success; a failure logs the error text instead.
  if (!out.error.ok()) {
    TLOG("failed to update command execution: {} took: {}, {}\n", commandId, took,
         base::ErrorText(out.error));
    return out.error;
  }
  TLOG("update command execution: {} status: {}; took: {}; with zvk-request-id:{}; ", commandId,
       out.response.RawResponse ? out.response.RawResponse->status_code : 0, took,
       out.response.ZvkRequestId.value_or(""));
  return absl::OkStatus();
}

}  // namespace

absl::Status postStatus(ExecutionDeps& deps, store::CommandHeader& header,
                        std::shared_ptr<ExecutionOutputContent> output, statusMessage& status,
                        bool* finalStored) {
  // Cleared first so that every early return leaves it false unless a store succeeds.
  if (finalStored != nullptr) *finalStored = false;
  absl::StatusOr<std::string> instanceId = deps.getInstanceId();
  if (!instanceId.ok()) {
    TLOG("could not initialize metadata client, {}", base::ErrorText(instanceId.status()));
    // An interim report stores nothing when the instance id is unknown; only a final one records
    // its state.
    if (!status.interim) {
      // Nothing can be reported; the final state is still recorded.
      const CommandState state = getState(status);
      const bool stored = storeFinalState(deps, header, state, std::nullopt);
      if (finalStored != nullptr) *finalStored = stored;
    }
    return instanceId.status();
  }
  UpdateInstanceAgentCommandExecutionRequest request =
      getUpdateStatusRequest(header, *instanceId, std::move(output), status);
  TLOG("updating execution result: {}", request.String());

  // Encoded here for the interim path. The final path encodes again after the token is filled, so
  // the stored copy includes the token.
  absl::StatusOr<std::string> json = instanceagent::EncodeStoredUpdateRequest(request);
  if (status.interim) {
    // Kept for operators only.
    store::CmdStore* store = deps.commandStore();
    // A failed save is only logged, and the interim report is still sent.
    absl::Status saved = !json.ok()         ? json.status()
                         : store != nullptr ? store->CommandRunPut(header.commandid(), *json)
                                            : StoreNotOpen();
    if (!saved.ok()) TLOG("failed to save command run result, err:{}", base::ErrorText(saved));
  } else {
    // The final report gets its retry token before it is stored with the final state, so that
    // sending it again after a restart is a retry of this report, never a second one.
    sdk::FillRetryToken(request.ZvkRetryToken);
    json = instanceagent::EncodeStoredUpdateRequest(request);
    // An encode failure still stores the final state, only without a report. resendFinalReport
    // then finds nothing to send, while the live request below is still sent.
    if (!json.ok())
      TLOG("failed to save command run result, err:{}", base::ErrorText(json.status()));
    const bool stored =
        storeFinalState(deps, header, header.commandstate(),
                        json.ok() ? std::optional<std::string>(*json) : std::nullopt);
    if (finalStored != nullptr) *finalStored = stored;
    // Returning here, before sendUpdate, keeps the rule that a final report is sent only when its
    // state is stored.
    if (!stored) return absl::AbortedError("final state not stored; the report was not sent");
  }
  return sendUpdate(deps, header.commandid(), std::move(request));
}

absl::Status updateExecutionStatus(ExecutionDeps& deps, store::CommandHeader& header,
                                   const InstanceAgentCommandContentInfo* content,
                                   statusMessage& status, bool* finalStored) {
  std::shared_ptr<ExecutionOutputContent> output =
      uploadCommandOutput(deps, header.commandid(), content, status);
  return postStatus(deps, header, std::move(output), status, finalStored);
}

bool reportMayPassLater(const absl::Status& err) {
  // Ok has nothing to retry. Examples: 503, 429 or a 3xx give true; 400 or 404 give false; an
  // error that is not from the service gives true.
  if (err.ok()) return false;
  if (std::optional<sdk::ServiceError> service = sdk::IsServiceError(err)) {
    const int code = service->GetHTTPStatusCode();
    return code == 429 || code >= 500 || code < 400;
  }
  return true;
}

absl::Status resendFinalReport(ExecutionDeps& deps, const store::CommandHeader& header) {
  store::CmdStore* store = deps.commandStore();
  absl::StatusOr<std::optional<std::string>> stored =
      store != nullptr ? store->CommandRunGet(header.commandid()) : StoreNotOpen();
  if (!stored.ok()) {
    TLOG("failed to read the last report of command {}, err:{}", header.commandid(),
         base::ErrorText(stored.status()));
    return stored.status();
  }
  // No stored record means nothing to resend, which is not an error.
  if (!stored->has_value()) return absl::OkStatus();
  absl::StatusOr<UpdateInstanceAgentCommandExecutionRequest> request =
      instanceagent::DecodeStoredUpdateRequest(**stored);
  if (!request.ok()) {
    TLOG("failed to read the last report of command {}, err:{}", header.commandid(),
         base::ErrorText(request.status()));
    return request.status();
  }
  // Only the final report that was stored with the final state is sent again; a record of an
  // interim report (or one made before final reports carried their token) has nothing to add.
  const std::string_view finalState = getProtoToModelState(header.commandstate());
  // Matched by lifecycle text. For example, an interim IN_PROGRESS record under a header that now
  // says SUCCEEDED is skipped.
  if (request->UpdateInstanceAgentCommandExecutionDetails.LifecycleState != finalState ||
      !request->ZvkRetryToken || request->ZvkRetryToken->empty()) {
    return absl::OkStatus();
  }
  TLOG("sending again the final report of command {} (state {}), with its retry token",
       header.commandid(), finalState);
  // The final retry policy and the header's command id are set again on the decoded request before
  // it is sent.
  request->RequestMetadata.RetryPolicy = finalUpdateRetryPolicy();
  request->InstanceAgentCommandId = header.commandid();
  return sendUpdate(deps, header.commandid(), *std::move(request));
}

absl::Status updateInterimStatusViaText(ExecutionDeps& deps, store::CommandHeader& header,
                                        const std::string& format,
                                        const std::vector<std::string>& values) {
  TLOG("interim status {}", cmdproto::CompactText(header));
  // A fresh record: interim makes getState answer IN_PROGRESS and makes postStatus skip storing a
  // final state.
  statusMessage status;
  status.exitCode = 0;
  status.state = CommandState::IN_PROGRESS;
  status.interim = true;
  status.messages["in_progress"] = executor::FormatProgress(format, values);
  // Built inline here rather than through uploadCommandOutput, so no upload runs for a progress
  // report. The message is serialized before postStatus.
  auto details = std::make_shared<InstanceAgentCommandExecutionOutputViaTextDetails>();
  details->Text = readTruncatedOutput(deps, header.commandid());
  details->Message = serializeMessageMap(status);
  details->ExitCode = 0;
  // finalStored is left null because an interim report never stores a final state.
  return postStatus(deps, header, std::move(details), status);
}

}  // namespace tolvex::plugin
