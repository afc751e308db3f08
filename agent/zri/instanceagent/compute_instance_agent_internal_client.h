// The internal client of the command service: acknowledgements (poll handlers), content fetch
// and execution updates (result reporting).
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/ack_instance_agent_command_request_response.h"
#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"
#include "agent/zri/instanceagent/service_client.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
#include "base/context.h"
#include "base/random.h"
#include "sdk/common/configuration.h"
#include "sdk/common/operation.h"

namespace tolvex::instanceagent {

// Every operation makes one attempt unless the request carries a retry policy. The error is
// the transport's error (sdk::IsTransportError), a service error for a status of 400 to 599
// (sdk::IsServiceError), or the decoding error of the body; the response holds the raw HTTP
// response whenever there was one, and its body is closed.
class ComputeInstanceAgentInternalClient final : public InstanceAgentServiceClient {
 public:
  // A client for `provider`: fails when the provider is not valid ("can not create client, bad
  // configuration: %s"); the host is the service's endpoint in the provider's region.
  static absl::StatusOr<std::unique_ptr<ComputeInstanceAgentInternalClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {});

  // POST /20180530/instanceAgentCommandExecutions/{instanceAgentCommandId}/actions/ack. A request
  // without a retry token (absent or empty) is sent with a fresh one (sdk::RetryToken).
  sdk::OperationOutcome<AckInstanceAgentCommandResponse> AckInstanceAgentCommand(
      const base::ContextPtr& ctx, AckInstanceAgentCommandRequest request) const;

  // GET /20180530/instanceAgentCommands/{instanceAgentCommandId}/contentInfo.
  sdk::OperationOutcome<GetInstanceAgentCommandContentInfoResponse>
  GetInstanceAgentCommandContentInfo(
      const base::ContextPtr& ctx, const GetInstanceAgentCommandContentInfoRequest& request) const;

  // PUT /20180530/instanceAgentCommandExecutions/{instanceAgentCommandId}. A request without a
  // retry token is sent with a fresh one, the same for every attempt of its retry policy.
  sdk::OperationOutcome<UpdateInstanceAgentCommandExecutionResponse>
  UpdateInstanceAgentCommandExecution(const base::ContextPtr& ctx,
                                      UpdateInstanceAgentCommandExecutionRequest request) const;

 private:
  using InstanceAgentServiceClient::InstanceAgentServiceClient;
};

}  // namespace tolvex::instanceagent
