// Command content fetch: asks the command service for a command's content record (where its
// script comes from, where its output goes, how long it may run), keeps a copy in the local
// store, and writes the command's script into its working directory as an executable file.
//
// Also declares what command execution (fetch, run, result reporting) needs from the plugin
// agent, as narrow interfaces: the agent implements them with its cached clients and store,
// tests with fakes. Nothing here reaches the network except through them.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/common/control/jitter.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
#include "base/clock.h"
#include "base/context.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::plugin {

// The internal client of the command service as command execution uses it. The agent hands
// out its cached, shared client: a host set here stays for every later request through it
// (acknowledgements and execution updates included) until the poll loop sets the host again or
// the client is replaced. Thread-safe.
class CommandServiceClient {
 public:
  virtual ~CommandServiceClient() = default;
  // Replaces the host as a whole: a request built at the same time uses the old or the new one.
  virtual void SetHost(std::string host) = 0;
  // One attempt (no retry policy). Errors: a transport error (sdk::IsTransportError), a
  // service error for a status of 400 to 599, or the decoding error.
  virtual sdk::OperationOutcome<instanceagent::GetInstanceAgentCommandContentInfoResponse>
  GetInstanceAgentCommandContentInfo(
      const base::ContextPtr& ctx,
      const instanceagent::GetInstanceAgentCommandContentInfoRequest& request) = 0;
  // Attempts as the request's retry policy says (one without a policy).
  virtual sdk::OperationOutcome<instanceagent::UpdateInstanceAgentCommandExecutionResponse>
  UpdateInstanceAgentCommandExecution(
      const base::ContextPtr& ctx,
      instanceagent::UpdateInstanceAgentCommandExecutionRequest request) = 0;
};

// The command service client over the SDK's internal client (shared, not copied: SetHost
// changes the client itself).
std::shared_ptr<CommandServiceClient> WrapInternalClient(
    std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> client);

// Everything command execution asks of the agent. Every operation may be called from several
// worker threads and progress threads at once.
class ExecutionDeps {
 public:
  virtual ~ExecutionDeps() = default;

  // Time for elapsed times and for the run context of a command.
  virtual base::Clock& clock() const = 0;
  // Where the jitter sleeps before execution updates (and tuple uploads) draw from and sleep
  // on; the agent's sleeper follows the installation's sleepScale.
  virtual control::JitterSources jitterSources() const = 0;
  // Clock, random source and sleep scale of the executors that run scripts.
  virtual executor::ExecutorOptions executorOptions() const = 0;
  // The local command store; null while it is not open.
  virtual store::CmdStore* commandStore() const = 0;

  // The cached command service internal client (created on first use, replaced when the
  // metadata CA cache expires).
  virtual absl::StatusOr<std::shared_ptr<CommandServiceClient>> getCommandInternalClient() = 0;
  // "https://iaas.{region}.{secondLevelDomain}", set when the metadata client is made; empty
  // while unknown.
  virtual std::string fallbackIasHost() const = 0;
  // The cached object storage client (signed requests).
  virtual absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>>
  getObjectStorageClient() = 0;
  // A plain HTTP client for pre-authenticated URLs: no signing, no service headers, no overall
  // time limit, redirects followed, TLS verified.
  virtual std::shared_ptr<sdk::HTTPRequestDispatcher> preauthHttpClient() = 0;
  // The instance's zrid from the instance metadata.
  virtual absl::StatusOr<std::string> getInstanceId() = 0;
};

// The object storage client, or why there is none (logged).
absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> objectStorageClientOf(
    ExecutionDeps& deps);

using instanceagent::InstanceAgentCommandContentInfo;

// Fetches the content record of the command `header` names (one call, and one more to
// fallbackIasHost() when the first failed at transport level), stores it (content/<id>) and
// writes the script (wd/<id>/script.sh, mode 0755). The content is returned whenever the
// service answered, also together with the error of a later step; it is absent only when the
// service call itself failed.
std::pair<std::optional<InstanceAgentCommandContentInfo>, absl::Status> fetchCommand(
    ExecutionDeps& deps, const store::CommandHeader& header);

// Writes the script of command `commandId` (the command asked for, which is the one that will
// run, whatever identifier the record itself carries) from the content's source. A source of
// none of the three kinds (or none) writes nothing and is no error.
absl::Status fetchViaCommandSource(ExecutionDeps& deps, const std::string& commandId,
                                   const InstanceAgentCommandContentInfo& content);
absl::Status fetchViaText(ExecutionDeps& deps, const std::string& commandId,
                          const std::string& text);
// Plain GET of the pre-authenticated URL; only status 200 is accepted; the body is streamed to
// the script file. Logs and errors show the URL as scheme and host only.
absl::Status fetchViaObjectStorageURI(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandSourceViaObjectStorageUriDetails& source);
// Signed GetObject of namespace, bucket and object; the object is streamed to the script file.
absl::Status fetchViaObjectStorageTuple(
    ExecutionDeps& deps, const std::string& commandId,
    const instanceagent::InstanceAgentCommandSourceViaObjectStorageTupleDetails& tuple);

// A URL as logs and errors may show it: "scheme://host" (with a port when it names one).
// A text that is not a URL shows as "<unparsable URL>".
std::string RedactedUrl(std::string_view url);

// A std::istream view of an SDK body stream, with a fixed buffer, so that a body can be copied
// into the store without being held whole. A read error sets the stream's badbit and is kept
// in error().
class BodyIStream final : public std::istream {
 public:
  explicit BodyIStream(sdk::BodyReader& body);
  // The body's read error; OK while none happened.
  const absl::Status& error() const { return buf_.error; }

 private:
  struct Buf final : std::streambuf {
    explicit Buf(sdk::BodyReader& b) : body(b) {}
    int_type underflow() override;
    sdk::BodyReader& body;
    absl::Status error;
    char data[32 * 1024];
  };
  Buf buf_;
};

}  // namespace tolvex::plugin
