// What the command intake (poll loop, command handlers, command scheduler) needs from the
// plugin agent, as narrow interfaces. The agent implements them with its cached cloud clients,
// its store, worker pool and breaker registry; tests implement them with fakes. Nothing in
// the intake reaches the network or the process-wide singletons except through these.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/common/circuitbreaker/breakers.h"
#include "agent/common/control/jitter.h"
#include "agent/zri/instanceagent/ack_instance_agent_command_request_response.h"
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base/waitable.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/dispatcher/worker.h"
#include "plugins/tolvex/store/store.h"
#include "sdk/common/operation.h"

namespace tolvex::plugin {

// The two identifiers of the instance document that the intake sends.
struct InstanceIdentity {
  std::string compartmentId;  // CompartmentID of the instance document
  std::string instanceId;     // ID of the instance document
};

// The poller client of the command service as the poll loop uses it. The agent hands out its
// cached client, so a host set here is where the next run starts. Thread-safe.
class PollClient {
 public:
  virtual ~PollClient() = default;
  virtual std::string Host() const = 0;
  virtual void SetHost(std::string host) = 0;
  // One attempt; the error is a transport error (sdk::IsTransportError), a service error
  // (sdk::IsServiceError) or a decoding error; the response keeps the raw HTTP response when
  // there was one.
  virtual sdk::OperationOutcome<instanceagent::PollInstanceAgentCommandsResponse>
  PollInstanceAgentCommands(const instanceagent::PollInstanceAgentCommandsRequest& request) = 0;
};

// The internal client of the command service as the intake uses it: the acknowledgement, and
// its host (set by the poll loop to the host that last answered a poll, so that the content
// fetches and execution updates that share the cached client follow). Thread-safe.
class InternalClient {
 public:
  virtual ~InternalClient() = default;
  virtual std::string Host() const = 0;
  virtual void SetHost(std::string host) = 0;
  // One attempt, with a fresh retry token when the request has none.
  virtual sdk::OperationOutcome<instanceagent::AckInstanceAgentCommandResponse>
  AckInstanceAgentCommand(const instanceagent::AckInstanceAgentCommandRequest& request) = 0;
};

// Everything the intake asks of the agent. Every operation may be called from the poll
// thread, the command-scheduler loops and the worker threads at once.
class IntakeDeps {
 public:
  virtual ~IntakeDeps() = default;

  // Read-only after creation.
  virtual const CommandConfig& config() const = 0;
  virtual const Options& flags() const = 0;
  // The process's time, sleeper and random source: windows, time stamps and elapsed times are
  // read from its clock; the jitter sleeps draw from it and sleep on it.
  virtual const base::Runtime& runtime() const = 0;
  base::Clock& clock() const { return runtime().clock(); }
  // Closed when the plugin stops: ends the command-scheduler loop and cuts jitter sleeps short.
  virtual std::shared_ptr<base::Signal> stopping() const = 0;

  // The cached clients (created on first use, replaced when the metadata CA cache expires).
  virtual absl::StatusOr<std::shared_ptr<PollClient>> getCommandPollClient() = 0;
  virtual absl::StatusOr<std::shared_ptr<InternalClient>> getCommandInternalClient() = 0;
  // The instance document's identifiers (from the cached metadata client).
  virtual absl::StatusOr<InstanceIdentity> getInstanceMetadata() = 0;
  // The fallback host of the poll loop ("https://iaas.{region}.{secondLevelDomain}"), set when
  // the metadata client is made; empty while unknown.
  virtual std::string fallbackIasHost() const = 0;

  // The agent's breaker registry.
  virtual circuitbreaker::CircuitBreakers& circuitBreakers() = 0;
  // The local command store; null while it is not open.
  virtual store::CmdStore* commandStore() const = 0;
  // Submits one job to the worker pool; refuses at once when it is full or stopped.
  virtual absl::Status submitJob(dispatcher::Job job) = 0;
  // The poll loop's last access error, shown by the plugin's status; nullopt clears it.
  virtual void setLastAccessError(std::optional<std::string> error) = 0;
};

}  // namespace tolvex::plugin
