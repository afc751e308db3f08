// Execution result reporting: turns the outcome of a command run into the command service's
// execution update and sends it. It derives the command's state and exit code, builds a short
// message of facts about the run, delivers the output the way the command asked for (inline
// text, or upload to object storage), keeps a copy of the update in the local store, and calls
// UpdateInstanceAgentCommandExecution. Final reports are retried (4 attempts, 5, 10 and 20
// seconds apart); interim IN_PROGRESS reports are sent once.
//
// Texts sent to the service are cut by characters (Unicode code points): the message at 250,
// inline output at 1024, a cut marked by "...".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "agent/zri/instanceagent/instance_agent_command_execution_output_content.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/fetch.h"
#include "plugins/tolvex/store/serialize.h"
#include "sdk/common/retry.h"
#include "sdk/objectstorage/transfer/upload_manager.h"

namespace tolvex::plugin {

// Longest message and inline output sent, in characters.
inline constexpr size_t kMaxStatusMessageChars = 250;
inline constexpr size_t kMaxOutputChars = 1024;

// Attempts of a final execution update and the wait after the first failed one (doubling).
inline constexpr uint64_t kFinalUpdateAttempts = 4;
inline constexpr base::Duration kFinalUpdateFirstWait = std::chrono::seconds(5);

// Error texts that populateStatus adds to a timed-out or cancelled run.
inline constexpr char kExecutionTimedOut[] = "execution status timedout";
inline constexpr char kExecutionCanceled[] = "execution status is canceled";

// The working record of one report, made empty by the caller and filled here.
struct statusMessage {
  int64_t exitCode = 0;
  // Facts for the message: "execExitCode" (number), "runtime" (text), "errs" (list of texts),
  // "in_progress" (text). Kept in ascending byte order of the keys.
  std::map<std::string, nlohmann::json> messages;
  // Errors met on the way, in the order met.
  std::vector<absl::Status> errs;
  // ACCEPTED means not decided yet.
  store::CommandState state = store::CommandState::ACCEPTED;
  // True for progress reports only.
  bool interim = false;
};

using ExecutionOutputContent = instanceagent::InstanceAgentCommandExecutionOutputContent;

// Folds a run outcome into `status`: an error makes it FAILED with exit code 1 (TIMED_OUT or
// CANCELED for the run context's two reasons, with "execution status timedout" or "execution
// status is canceled" added); a result sets the exit code, "execExitCode" and "runtime".
void populateStatus(statusMessage& status, const std::optional<executor::ExecResult>& result,
                    const absl::Status& error);

// The state to report: IN_PROGRESS for an interim report (state left as it is); a terminal
// state or REBOOT_PENDING as it is; otherwise FAILED for a non-zero exit code, else SUCCEEDED,
// stored in status.state.
store::CommandState getState(statusMessage& status);

// SUCCEEDED, FAILED, TIMED_OUT and CANCELED.
bool isTerminalState(store::CommandState state);

// The update's lifecycleState for a state ("ACCEPTED" for ACCEPTED, WAITING and any unknown
// value; "IN_PROGRESS" for IN_PROGRESS and REBOOT_PENDING).
std::string_view getProtoToModelState(store::CommandState state);

// The message: "errs" set from status.errs when there are any, then all facts as one JSON
// object (sorted keys, no white space, <, > and & escaped), cut to 250 characters. Empty when
// the facts cannot be encoded.
std::string serializeMessageMap(statusMessage& status);

// The first n characters of `text` followed by "..." when it has more than n; else `text`.
// A byte that is not valid UTF-8 counts as one character.
std::string truncate(std::string_view text, size_t n);
std::string truncateOutput(std::string_view text);         // n = 1024
std::string truncateStatusMessage(std::string_view text);  // n = 250

// The retry policy of a final update: at most 4 attempts; an attempt that ended in an error or
// a status outside 200-299 is repeated after 5 s × 2^(n-1) (5, 10, 20 seconds).
sdk::RetryPolicy finalUpdateRetryPolicy();

// Delivers the output (uploadCommandOutput) and then posts the update (postStatus), so that
// the update can report an upload failure. `header`'s commandState is set to the reported
// state. `content` may be null (the fetch failed before the service answered). For a final
// report, `finalStored` (may be null) tells whether the final state was stored.
absl::Status updateExecutionStatus(ExecutionDeps& deps, store::CommandHeader& header,
                                   const InstanceAgentCommandContentInfo* content,
                                   statusMessage& status, bool* finalStored = nullptr);

// How often storing a final state is tried again while the store refuses it.
inline constexpr base::Duration kFinalStoreRetryInterval = std::chrono::seconds(10);

// Sends again the final report stored with the command's final state, with its own retry token
// and the final retry policy; nothing when the stored record is not that final report.
absl::Status resendFinalReport(ExecutionDeps& deps, const store::CommandHeader& header);

// Whether a report that failed with `err` may reach the service later: anything but an answer
// of the service with a 4xx status other than 429 (which would only be given again).
bool reportMayPassLater(const absl::Status& err);

// Posts an IN_PROGRESS update with the progress text under "in_progress" and the output so far
// (inline, whatever output kind the command asked for). One attempt; a failure is logged and
// returned.
absl::Status updateInterimStatusViaText(ExecutionDeps& deps, store::CommandHeader& header,
                                        const std::string& format,
                                        const std::vector<std::string>& values);

// The output details for the output kind the content asks for (text for "TEXT", unknown kinds,
// none, or no content).
std::shared_ptr<ExecutionOutputContent> uploadCommandOutput(
    ExecutionDeps& deps, const std::string& commandId,
    const InstanceAgentCommandContentInfo* content, statusMessage& status);
// Inline: the output file's start, cut to 1024 characters (only as much of the file is read
// as the cut needs), the message and the exit code.
std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaText(ExecutionDeps& deps,
                                                                     const std::string& commandId,
                                                                     statusMessage& status);
// Uploads to the output URL (the command id appended when it ends in "o/"); an upload failure
// makes a successful run FAILED with exit code 1 and is added to errs.
std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaObjectStorageURI(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandOutputViaObjectStorageUriDetails& output,
    statusMessage& status);
// Uploads to namespace, bucket and object name; failures as for the URL kind.
std::shared_ptr<ExecutionOutputContent> uploadExecutionStatusViaObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandOutputViaObjectStorageTupleDetails& tuple,
    statusMessage& status);

// Uploads the output file of `outputKey` (wd/<outputKey>/stdout) to a pre-authenticated URL
// (parts of 32 MiB, 4 at a time, no jitter); an empty file is not uploaded and is no error.
// The error is the upload's first.
absl::Status uploadToObjectStorageURL(ExecutionDeps& deps, const std::string& url,
                                      const std::string& outputKey);
// Uploads the command's output file to a namespace/bucket/object tuple after a jitter sleep,
// with the upload manager's defaults (parts of 128 MiB, 5 workers); an empty file is not
// uploaded and is no error. An upload error comes back as "please ensure instance principal
// has allow write permission to object storage. err: <error>"; a delivered upload is judged by
// evalUploadResponse.
absl::Status uploadToObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandOutputViaObjectStorageTupleDetails& tuple);
// Judges the response of a finished upload (the PutObject's, else the commit's): no HTTP
// response is an error, a status outside 200-299 fails with the logged line; closes the body.
absl::Status evalUploadResponse(ExecutionDeps& deps,
                                const objectstorage::transfer::UploadResponse& response,
                                const std::string& commandId, base::MonoTime start);

// Whether the file at `path` is empty (size 0 or less). A file whose size cannot be read
// counts as not empty, so that the upload is tried and reports its own error.
bool isEmptyResultFile(const std::string& path);

// The update request: instance id, the output details, lifecycleState from getState (which
// also sets header's commandState), and for a final report the retry policy.
instanceagent::UpdateInstanceAgentCommandExecutionRequest getUpdateStatusRequest(
    store::CommandHeader& header, const std::string& instanceId,
    std::shared_ptr<ExecutionOutputContent> output, statusMessage& status);

// Builds, saves and sends one update, after a jitter sleep of 1 to 9 seconds. An interim
// update is saved with CommandRunPut. A final update gets its retry token and is stored
// together with the final state in one transaction before it is sent; a store that refuses is
// asked again until it takes it, and when the agent stops first nothing is sent (Aborted).
// Without the instance's identity a final state is stored without a report. `finalStored`
// (may be null) tells whether the final state was stored.
absl::Status postStatus(ExecutionDeps& deps, store::CommandHeader& header,
                        std::shared_ptr<ExecutionOutputContent> output, statusMessage& status,
                        bool* finalStored = nullptr);

}  // namespace tolvex::plugin
