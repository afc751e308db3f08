// The instance principal: the configuration provider that lets service clients call as the
// compute instance itself. Its key id is "ST$" + a security token from the federation service
// and its private key is the session key that token was issued for.
//
// This is the cloud SDK's copy (renewal by SdkTokenRenewer, lines to the SDK log); the agent's
// copy in agent/zri/auth builds on the same pieces with its own renewal and log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/region/region.h"

namespace tolvex::sdk::auth {

class InstancePrincipalKeyProvider final : public KeyProvider {
 public:
  InstancePrincipalKeyProvider(Region region, std::shared_ptr<FederationClient> federation_client,
                               std::string tenancy_id)
      : region_(std::move(region)),
        federation_client_(std::move(federation_client)),
        tenancy_id_(std::move(tenancy_id)) {}

  // "ST$" + the federation client's token ("failed to get security token: %s").
  absl::StatusOr<std::string> KeyID() override;
  // The session key ("failed to get private key: %s").
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override;
  // "ST$" + the token with the session key it was issued for, from one state of the
  // federation client (a failure reads as PrivateRSAKey's, which a signer asked first).
  absl::StatusOr<SigningKey> CurrentSigningKey() override;
  const std::string& TenancyZRID() const { return tenancy_id_; }
  const Region& RegionForFederationClient() const { return region_; }
  const std::shared_ptr<FederationClient>& federation_client() const { return federation_client_; }

 private:
  const Region region_;
  const std::shared_ptr<FederationClient> federation_client_;
  const std::string tenancy_id_;
};

// Creates the key provider from the metadata service:
//  1. the identity addresses start at the "/zvk/v2" base; the region is read from
//     "/instance/region" (a 404 there switches all four addresses to "/zvk/v1" and reads the
//     region once more; any other failure gives "failed to get the region name from %s: %s");
//  2. the leaf retriever (certificate and key) and the intermediate retriever take their
//     addresses;
//  3. the leaf is fetched ("failed to refresh the leaf certificate: %s") and the tenancy read
//     from its subject;
//  4. the federation client is made ("failed to create federation client: %s").
// The addresses are this creation's own: creations on several threads neither mix v1 and v2
// addresses nor wait for each other. The metadata transport passes through the modifiers
// ("failed to modify client: %s"); the default one gives up a read after
// options.metadata_timeout.
absl::StatusOr<std::shared_ptr<InstancePrincipalKeyProvider>> NewInstancePrincipalKeyProvider(
    const InstancePrincipalOptions& options);

class InstancePrincipalConfigurationProvider : public ConfigurationProvider {
 public:
  // `auth_config`: what AuthType() reports; nullopt gives the error "unsupported, keep the
  // interface" (the plain instance principal).
  InstancePrincipalConfigurationProvider(std::shared_ptr<InstancePrincipalKeyProvider> key_provider,
                                         std::optional<sdk::Region> region,
                                         std::shared_ptr<const AuthLog> log,
                                         std::optional<AuthConfig> auth_config = std::nullopt);

  absl::StatusOr<std::string> KeyID() override { return key_provider_->KeyID(); }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override { return key_provider_->PrivateRSAKey(); }
  absl::StatusOr<SigningKey> CurrentSigningKey() override {
    return key_provider_->CurrentSigningKey();
  }
  // Always fails with "unsupported, keep the interface" for the plain instance principal, so
  // that the SDK's generic provider selection leaves it as it is; the delegation-token variant
  // reports its type and token.
  absl::StatusOr<AuthConfig> AuthType() override;
  absl::StatusOr<std::string> KeyFingerprint() override { return std::string(); }
  // The provider's own region when set; otherwise the federation client's (with a debug line).
  absl::StatusOr<std::string> Region() override;
  absl::StatusOr<std::string> TenancyZRID() override { return key_provider_->TenancyZRID(); }
  absl::StatusOr<std::string> UserZRID() override { return std::string(); }
  std::string String() const override { return "instance principal configuration provider"; }

  const std::shared_ptr<InstancePrincipalKeyProvider>& key_provider() const {
    return key_provider_;
  }

 private:
  const std::shared_ptr<InstancePrincipalKeyProvider> key_provider_;
  const std::optional<sdk::Region> region_;
  const std::shared_ptr<const AuthLog> log_;
  const std::optional<AuthConfig> auth_config_;
};

// Shared by both copies: the debug line "Set visitIMDS 'true' to enable IMDS Lookup.", the
// metadata lookup of the region tables switched on (with the regionInfo source of this
// metadata address), then the key provider ("failed to create a new key provider for instance
// principal: %s"). An empty `region` leaves the provider's own region unset.
absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>>
CreateInstancePrincipalConfigurationProvider(std::string_view region,
                                             const InstancePrincipalOptions& options,
                                             std::optional<AuthConfig> auth_config = std::nullopt);

// The cloud SDK's instance principal. `options.modifiers` is left empty by the SDK's callers;
// a null renewer means SdkTokenRenewer.
absl::StatusOr<std::shared_ptr<ConfigurationProvider>> NewInstancePrincipalConfigurationProvider(
    std::string_view region, InstancePrincipalOptions options = {});

// The delegation-token variant: AuthType() reports "instance_principle_delegation_token" (not
// from a file) with `delegation_token`, so that clients add and sign "zvk-obo-token".
absl::StatusOr<std::shared_ptr<ConfigurationProvider>>
NewInstancePrincipalDelegationTokenConfigurationProvider(std::string delegation_token,
                                                         std::string_view region,
                                                         InstancePrincipalOptions options = {});

}  // namespace tolvex::sdk::auth
