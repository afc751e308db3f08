/*
 * Builds a secrets service client and sends GetSecretBundle through the shared request layer.
 * Create fills any unset instance-principal settings from the client options, wraps the given
 * provider into a generic one, makes a regional base client for the secrets endpoint and sets its
 * base path. A mutex guards the base client: the accessors read or replace its host and transport
 * under the lock, and each request runs on a copy taken through BaseClient().
 */
#include "agent/zri/secrets/secrets_client.h"

#include <utility>

#include "sdk/common/auth/generic_provider.h"

namespace tolvex::secrets {
namespace {

// The id is put into the path as it is, so a slash or a dot segment would move the request to
// another resource than the one named; secret ids come from deployment manifests.
absl::Status CheckSecretId(const std::string& id) {
  // For example, "a/b" is refused here.
  if (id.find('/') != std::string::npos) {
    return absl::InvalidArgumentError("invalid secretId: must not contain \"/\"");
  }
  // Only exact dot segments are refused, so ids such as "a.b" or "..x" pass.
  if (id == "." || id == "..") {
    return absl::InvalidArgumentError("invalid secretId: must not be \".\" or \"..\"");
  }
  return absl::OkStatus();
}

}  // namespace

std::string EndpointForRegion(std::string_view region, sdk::RegionTables& tables) {
  return sdk::RegionalEndpoint(region, sdk::kSecretsEndpoint, tables);
}

absl::StatusOr<std::unique_ptr<SecretsClient>> SecretsClient::Create(
    std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options,
    sdk::auth::InstancePrincipalOptions instance_principal) {
  // Only unset settings are filled, so values the caller set on the instance principal take
  // priority over the client options.
  if (instance_principal.clock == nullptr) instance_principal.clock = options.clock;
  if (!instance_principal.sleeper) instance_principal.sleeper = options.sleeper;
  if (instance_principal.region_tables == nullptr) {
    instance_principal.region_tables = options.region_tables;
  }
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> generic =
      sdk::auth::GetGenericConfigurationProvider(std::move(provider),
                                                 std::move(instance_principal));
  if (!generic.ok()) return generic.status();
  absl::StatusOr<sdk::BaseClient> base =
      sdk::NewRegionalClient(*generic, sdk::kSecretsEndpoint, options);
  if (!base.ok()) return base.status();
  // The base path is set after the regional client is made, so request paths become
  // "/20190301/secretbundles/{secretId}".
  base->BasePath = std::string(kApiVersion);
  return std::make_unique<SecretsClient>(*std::move(base));
}

// The given base client is taken as it is; its host, signer and transport are not checked.
SecretsClient::SecretsClient(sdk::BaseClient base) : base_(std::move(base)) {}

std::string SecretsClient::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.Host;
}

void SecretsClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.Host = std::move(host);
}

std::shared_ptr<sdk::HTTPRequestDispatcher> SecretsClient::HTTPClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.HTTPClient;
}

void SecretsClient::SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.HTTPClient = std::move(dispatcher);
}

sdk::BaseClient SecretsClient::BaseClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_;
}

sdk::OperationOutcome<GetSecretBundleResponse> SecretsClient::GetSecretBundle(
    const base::ContextPtr& ctx, const GetSecretBundleRequest& request) const {
  // The id is checked before any request is built, so a bad id returns an empty response together
  // with the InvalidArgument status and sends nothing.
  if (absl::Status st = CheckSecretId(request.SecretId); !st.ok()) {
    return {GetSecretBundleResponse{}, st};
  }
  // BaseClient() copies the base client under the lock and releases it before the call, so a
  // concurrent SetHost or SetHTTPClient neither blocks the network call nor changes a request
  // already running.
  return sdk::RunOperation<GetSecretBundleResponse>(BaseClient(), ctx, request, "GET",
                                                    "/secretbundles/{secretId}");
}

}  // namespace tolvex::secrets
