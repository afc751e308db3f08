// The poller client of the command service: PollInstanceAgentCommands (used by the poll loop).
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"
#include "agent/zri/instanceagent/service_client.h"
#include "base/context.h"
#include "sdk/common/configuration.h"
#include "sdk/common/operation.h"

namespace tolvex::instanceagent {

class ComputeInstanceAgentPollerClient final : public InstanceAgentServiceClient {
 public:
  // A client for `provider`: fails when the provider is not valid ("can not create client, bad
  // configuration: %s"); the host is the service's endpoint in the provider's region.
  static absl::StatusOr<std::unique_ptr<ComputeInstanceAgentPollerClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {});

  // GET /20180530/instanceAgentPollCommands. One attempt unless the request carries a retry
  // policy. The error is the transport's error (sdk::IsTransportError), a service error for a
  // status of 400 to 599 (sdk::IsServiceError), or the decoding error of the body; the response
  // holds the raw HTTP response whenever there was one, and its body is closed.
  sdk::OperationOutcome<PollInstanceAgentCommandsResponse> PollInstanceAgentCommands(
      const base::ContextPtr& ctx, const PollInstanceAgentCommandsRequest& request) const;

 private:
  using InstanceAgentServiceClient::InstanceAgentServiceClient;
};

}  // namespace tolvex::instanceagent
