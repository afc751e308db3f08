// The cloud clients of a deployment run: the secrets client of the instance's region (vault
// variables) and the two generic artifact clients of a repository's region (artifact content
// and metadata). An interface, so that the runner and the download are tested over fakes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/common/clients/clients.h"
#include "agent/zri/genericartifact/clients.h"
#include "agent/zri/instancemetadata/client.h"
#include "agent/zri/secrets/secrets_client.h"
#include "sdk/common/region/region.h"

namespace tolvex::plugin {

class AgentClients;

// Each call makes a new client (with a new configuration provider, so fresh credentials).
// Callable from several runs at once.
class DeploymentClients {
 public:
  virtual ~DeploymentClients() = default;

  // A secrets client for the instance's region.
  virtual absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> newSecretsClient() = 0;
  // The generic artifact clients for `region` (their hosts as the region or an endpoint
  // override gives them).
  virtual absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
  newGenericArtifactsContentClient(const sdk::Region& region) = 0;
  virtual absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> newArtifactsClient(
      const sdk::Region& region) = 0;
  // A region text (short code or identifier) as a canonical region, through the region tables
  // these clients' hosts come from.
  virtual sdk::Region StringToRegion(std::string_view text) = 0;
};

// Gives the metadata client the factory needs (the agent's cached one), or why there is none.
using MetadataClientSource =
    std::function<absl::StatusOr<std::shared_ptr<instancemetadata::Client>>()>;

// Deployment clients made by `factory` (which must outlive them) with the metadata client of
// `metadata`; a failure of either is returned by the call that needed it.
std::shared_ptr<DeploymentClients> NewFactoryDeploymentClients(clients::ClientFactory& factory,
                                                               MetadataClientSource metadata);

// The agent's deployment clients: its factory and cached metadata client. `clients` must
// outlive the result. (Defined in agent_deploy_clients.cc, part of the agent's library.)
std::shared_ptr<DeploymentClients> NewAgentDeploymentClients(AgentClients& clients);

}  // namespace tolvex::plugin
