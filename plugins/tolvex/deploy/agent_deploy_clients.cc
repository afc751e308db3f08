// Part of the agent's library (it needs AgentClients), not of tolvex_deploy_download.
#include "plugins/tolvex/agent_clients.h"
#include "plugins/tolvex/deploy/deploy_clients.h"

namespace tolvex::plugin {

std::shared_ptr<DeploymentClients> NewAgentDeploymentClients(AgentClients& clients) {
  return NewFactoryDeploymentClients(clients.factory(),
                                     [&clients] { return clients.getMetadataClient(); });
}

}  // namespace tolvex::plugin
