// The provider that the object storage, secrets and generic artifact clients sign with: a
// configuration file may ask for the instance principal instead of user credentials.
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/configuration.h"

namespace tolvex::sdk::auth {

// When `provider`'s AuthType() succeeds and comes from a configuration file,
// "instance_principal" gives the SDK's instance principal and
// "instance_principle_delegation_token" its delegation-token variant with the file's token (both
// created with `options`); otherwise `provider` itself. A null provider is an error.
absl::StatusOr<std::shared_ptr<ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<ConfigurationProvider> provider, InstancePrincipalOptions options = {});

}  // namespace tolvex::sdk::auth
