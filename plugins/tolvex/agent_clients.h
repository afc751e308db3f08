// The plugin agent's cloud clients: the instance metadata client, kept for the agent's life,
// and the command service and object storage clients, created on first use and replaced when
// the metadata CA cache has expired (about every 60 minutes, which also renews their roots and
// their instance-principal provider). Also the agent's views for the command intake and for
// command execution, which hand these clients out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/common/clients/clients.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/compute_instance_agent_poller_client.h"
#include "agent/zri/instancemetadata/client.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/fetch.h"
#include "plugins/tolvex/intake_deps.h"
#include "sdk/common/http.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::plugin {

class Agent;

struct AgentClientsOptions {
  clients::FactoryOptions factory;
  // How long a transfer by pre-authenticated URL may go without a byte before it gives up
  // (scriptDownloadStallTimeout); zero: no limit.
  base::Duration preauthStallTimeout{0};
};

// The factory settings of this installation: the "dev", "zri-config" and "metadata-config"
// options, metadataAddress, endpointOverrides and trustedCAFile, and the process's runtime
// (whose sleeper, which follows sleepScale, makes the retry and renewal waits).
AgentClientsOptions AgentClientsOptionsFor(const CommandConfig& config, const Options& flags,
                                           std::shared_ptr<const base::Runtime> runtime);

// Thread-safe: the poll job, the fast-poll watcher and the workers ask at the same time. The
// cached fields are read and replaced under one lock that is never held while a client is
// made; two callers that both find a client missing may both make one, and the later wins.
class AgentClients {
 public:
  explicit AgentClients(AgentClientsOptions options);
  AgentClients(const AgentClients&) = delete;
  AgentClients& operator=(const AgentClients&) = delete;

  // The cached metadata client, or a new one once it has read the instance document (an error
  // is logged, and nothing is cached, so the next call tries again). In the special region it
  // first logs "Setting ZRI_SDK_AUTH_CLIENT_REGION_URL= <host>" for the fixed federation host
  // (or the "auth" override) and hands that host to the factory, so that later providers
  // federate there; the process environment is not written. Sets fallbackIasHost.
  absl::StatusOr<std::shared_ptr<instancemetadata::Client>> getMetadataClient();
  // "https://iaas.{region}.{secondLevelDomain}" (or the "iaas" override) of the instance's
  // region; empty until the metadata client is made.
  std::string fallbackIasHost() const;

  // The cached client while the metadata CA cache has not expired; otherwise a new one
  // (logging "failed to create command client", "failed to create command poll client" or
  // "failed to create object storage client" on failure, the old client staying cached).
  absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient>>
  getCommandInternalClient();
  absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient>>
  getCommandPollClient();
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> getObjectStorageClient();

  // The client for pre-authenticated URLs: libcurl with no overall time limit, redirects
  // followed, the system's roots plus trustedCAFile. Made once.
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> preauthHttpClient();

  clients::ClientFactory& factory() { return factory_; }

 private:
  template <typename Client, typename Create>
  absl::StatusOr<std::shared_ptr<Client>> getClient(std::shared_ptr<Client> AgentClients::*field,
                                                    Create create, const char* failureLog);

  const AgentClientsOptions options_;
  clients::ClientFactory factory_;

  mutable std::mutex mu_;
  std::shared_ptr<instancemetadata::Client> metadataClient_ ABSL_GUARDED_BY(mu_);
  std::string fallbackIasHost_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> commandInternalClient_
      ABSL_GUARDED_BY(mu_);
  std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> commandPollClient_
      ABSL_GUARDED_BY(mu_);
  std::shared_ptr<objectstorage::ObjectStorageClient> objectStorageClient_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<sdk::HTTPRequestDispatcher> preauthHttpClient_ ABSL_GUARDED_BY(mu_);
};

// The agent as the command intake and command execution see it: its configuration, store,
// worker pool, breakers and stop signal, and the clients of agent.clients().
std::shared_ptr<IntakeDeps> NewAgentIntakeDeps(Agent& agent);
std::shared_ptr<ExecutionDeps> NewAgentExecutionDeps(Agent& agent);

}  // namespace tolvex::plugin
