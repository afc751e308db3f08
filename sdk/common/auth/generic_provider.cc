/*
 * Replaces a file-based configuration provider with an instance principal one when the file's
 * authentication type asks for it, and otherwise hands back the very same provider object.
 */
#include "sdk/common/auth/generic_provider.h"

#include "absl/status/status.h"
#include "sdk/common/auth/instance_principal.h"

namespace tolvex::sdk::auth {

absl::StatusOr<std::shared_ptr<ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<ConfigurationProvider> provider, InstancePrincipalOptions options) {
  if (provider == nullptr) return absl::InvalidArgumentError("configuration provider is nil");
  absl::StatusOr<AuthConfig> config = provider->AuthType();
  // A failing AuthType() or a source other than a file keeps the given provider; creation errors
  // in the branches below are returned.
  if (!config.ok() || !config->IsFromConfigFile) return provider;
  if (config->AuthType == kInstancePrincipal) {
    return NewInstancePrincipalConfigurationProvider("", std::move(options));
  }
  if (config->AuthType == kInstancePrincipalDelegationToken) {
    return NewInstancePrincipalDelegationTokenConfigurationProvider(config->OboToken.value_or(""),
                                                                    "", std::move(options));
  }
  return provider;
}

}  // namespace tolvex::sdk::auth
