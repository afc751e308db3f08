// The agent's instance principal: the configuration provider of every service client in a
// normal run. It is the cloud SDK's instance principal (sdk/common/auth) with the agent's own
// token renewal (up to 8 attempts, backing off between them), the agent's log, and the
// transport modifier of the client factory (the metadata root certificates).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "sdk/common/auth/instance_principal.h"

namespace tolvex::auth {

using sdk::auth::DispatcherModifier;
using sdk::auth::InstancePrincipalOptions;

// Renews a token in up to kMaxAttempts attempts. Each attempt prepares anew (new session key,
// leaf, tenancy check, intermediates) and calls once. A call error (transport failure, 4xx,
// 5xx) ends the renewal at once ("failed to setup the auth client: %s"); a 2xx gives the
// token; any other status is logged ("attempt: [%v out of %v] failed to call: %v", "sleeping
// for duration before next get token call: %v") and followed by a sleep of TokenRetryDelay
// before the next attempt. After the 8th such status the renewal fails naming that status.
class AgentTokenRenewer final : public sdk::auth::TokenRenewer {
 public:
  static constexpr int kMaxAttempts = 8;

  // `sleeper`: the runtime's (required; without one a due wait fails the renewal). `random`
  // null: the SDK's process-wide generator.
  AgentTokenRenewer(std::shared_ptr<base::Sleeper> sleeper, base::Random* random);
  absl::StatusOr<std::shared_ptr<const sdk::auth::PrincipalToken>> Renew(
      sdk::auth::FederationRenewalSteps& steps) override;

 private:
  const std::shared_ptr<base::Sleeper> sleeper_;
  base::Random& random_;
};

// The wait after failed attempt `attempt` (1 to 7): 0 to 59 whole seconds drawn from `random`,
// plus the whole part of 0.5 * 2^attempt minutes (1, 2, 4, ... 64 minutes).
base::Duration TokenRetryDelay(int attempt, base::Random& random);

// Lines to the agent's main log (info, and debug lines only with the debug option).
std::shared_ptr<const sdk::auth::AuthLog> MainLogAuthLog();

// The agent's provider. `modifier` (may be null) is applied after `options.modifiers` to both
// the metadata and the federation transports. Unset `options.log` and `options.renewer`
// default to the main log and AgentTokenRenewer(options.sleeper, options.random). An empty
// region leaves the provider's own region unset, so Region() gives the federation client's.
// Errors: "failed to create a new key provider for instance principal: %s".
absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(std::string_view region, DispatcherModifier modifier,
                                          InstancePrincipalOptions options = {});

}  // namespace tolvex::auth
