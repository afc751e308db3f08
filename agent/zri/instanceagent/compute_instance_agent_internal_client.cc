/*
 * Builds the command service's internal client and sends its three calls, each one
 * sdk::RunOperation with a fixed method and path template. Create must succeed first; each call
 * then reads the base client through BaseClient(). Ack and update fill the request's retry token
 * before running, while the content fetch sends its request as given.
 */
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"

#include "sdk/common/retry.h"

namespace tolvex::instanceagent {

absl::StatusOr<std::unique_ptr<ComputeInstanceAgentInternalClient>>
ComputeInstanceAgentInternalClient::Create(std::shared_ptr<sdk::ConfigurationProvider> provider,
                                           ClientOptions options) {
  absl::StatusOr<sdk::BaseClient> base = NewBaseClient(provider, options);
  // A provider that the base client rejects ends creation here, before provider is moved into the
  // new client.
  if (!base.ok()) return base.status();
  return std::unique_ptr<ComputeInstanceAgentInternalClient>(new ComputeInstanceAgentInternalClient(
      *std::move(base), std::move(provider), options.region_tables));
}

sdk::OperationOutcome<AckInstanceAgentCommandResponse>
ComputeInstanceAgentInternalClient::AckInstanceAgentCommand(
    const base::ContextPtr& ctx, AckInstanceAgentCommandRequest request) const {
  // The token is set once, before RunOperation, so every retry attempt inside it carries the same
  // token. The request is a by-value copy, so the caller's object is not changed.
  sdk::FillRetryToken(request.ZvkRetryToken);
  return sdk::RunOperation<AckInstanceAgentCommandResponse>(
      BaseClient(), ctx, request, "POST",
      "/instanceAgentCommandExecutions/{instanceAgentCommandId}/actions/ack");
}

sdk::OperationOutcome<GetInstanceAgentCommandContentInfoResponse>
ComputeInstanceAgentInternalClient::GetInstanceAgentCommandContentInfo(
    const base::ContextPtr& ctx, const GetInstanceAgentCommandContentInfoRequest& request) const {
  return sdk::RunOperation<GetInstanceAgentCommandContentInfoResponse>(
      BaseClient(), ctx, request, "GET",
      "/instanceAgentCommands/{instanceAgentCommandId}/contentInfo");
}

sdk::OperationOutcome<UpdateInstanceAgentCommandExecutionResponse>
ComputeInstanceAgentInternalClient::UpdateInstanceAgentCommandExecution(
    const base::ContextPtr& ctx, UpdateInstanceAgentCommandExecutionRequest request) const {
  sdk::FillRetryToken(request.ZvkRetryToken);
  return sdk::RunOperation<UpdateInstanceAgentCommandExecutionResponse>(
      BaseClient(), ctx, request, "PUT",
      "/instanceAgentCommandExecutions/{instanceAgentCommandId}");
}

}  // namespace tolvex::instanceagent
