/*
 * Builds the poller client and sends its single call, a GET on the poll path through
 * sdk::RunOperation. Creation follows the same steps as the internal client: a base-client failure
 * returns its status, otherwise the provider and the options' region tables go to the new client.
 */
#include "agent/zri/instanceagent/compute_instance_agent_poller_client.h"

namespace tolvex::instanceagent {

absl::StatusOr<std::unique_ptr<ComputeInstanceAgentPollerClient>>
ComputeInstanceAgentPollerClient::Create(std::shared_ptr<sdk::ConfigurationProvider> provider,
                                         ClientOptions options) {
  absl::StatusOr<sdk::BaseClient> base = NewBaseClient(provider, options);
  if (!base.ok()) return base.status();
  return std::unique_ptr<ComputeInstanceAgentPollerClient>(new ComputeInstanceAgentPollerClient(
      *std::move(base), std::move(provider), options.region_tables));
}

sdk::OperationOutcome<PollInstanceAgentCommandsResponse>
ComputeInstanceAgentPollerClient::PollInstanceAgentCommands(
    const base::ContextPtr& ctx, const PollInstanceAgentCommandsRequest& request) const {
  // The request is taken by const reference, and no retry token is filled here.
  return sdk::RunOperation<PollInstanceAgentCommandsResponse>(BaseClient(), ctx, request, "GET",
                                                              "/instanceAgentPollCommands");
}

}  // namespace tolvex::instanceagent
