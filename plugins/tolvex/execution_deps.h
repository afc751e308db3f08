// What command execution (content fetch, command run, result reporting) needs from the plugin
// agent, as narrow interfaces: the agent implements them with its cached clients and store,
// tests with fakes. Nothing in execution reaches the network except through them.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "agent/common/control/jitter.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/runtime.h"
#include "plugins/tolvex/executor/executor.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::plugin {

class DeploymentClients;  // plugins/tolvex/deploy/deploy_clients.h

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

// The command service client over the SDK's internal client. The agent's view of its cached
// client builds on it, and so do tests that talk to a fake transport; sharing the SDK client
// keeps a host set through one view for every other user of that client.
class InternalCommandServiceClient : public CommandServiceClient {
 public:
  explicit InternalCommandServiceClient(
      std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> client);
  void SetHost(std::string host) override;
  sdk::OperationOutcome<instanceagent::GetInstanceAgentCommandContentInfoResponse>
  GetInstanceAgentCommandContentInfo(
      const base::ContextPtr& ctx,
      const instanceagent::GetInstanceAgentCommandContentInfoRequest& request) override;
  sdk::OperationOutcome<instanceagent::UpdateInstanceAgentCommandExecutionResponse>
  UpdateInstanceAgentCommandExecution(
      const base::ContextPtr& ctx,
      instanceagent::UpdateInstanceAgentCommandExecutionRequest request) override;

 protected:
  const std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> client_;
};

// Everything command execution asks of the agent. Every operation may be called from several
// worker threads and progress threads at once.
class ExecutionDeps {
 public:
  virtual ~ExecutionDeps() = default;

  // The process's time, sleeper and random source: elapsed times and the run context of a
  // command are read from its clock; the jitter sleeps before execution updates (and tuple
  // uploads) draw from it and sleep on its sleeper, which follows the installation's
  // sleepScale; the executors that run scripts take their clock, random source and progress
  // interval scale from it.
  virtual const base::Runtime& runtime() const = 0;
  base::Clock& clock() const { return runtime().clock(); }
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
  // The clients deployments use (secrets, generic artifacts); null when there are none, and
  // deployments that need them then fail.
  virtual DeploymentClients* deploymentClients() { return nullptr; }
  // A context that ends when the agent stops: downloads in progress and waits for the store
  // end with it (runs of scripts do not).
  virtual base::ContextPtr stopContext() const = 0;
};

}  // namespace tolvex::plugin
