// The secrets service client: reads secret bundles (the vault variables of deployments). A
// base client of the request layer with the secrets host of the provider's region, base path
// "20190301", signed like every service request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "agent/zri/secrets/get_secret_bundle_request_response.h"
#include "base/context.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/common/region/region.h"
#include "sdk/common/region/regional_client.h"

namespace tolvex::secrets {

inline constexpr std::string_view kApiVersion = "20190301";

// Installation choices of a client beyond its configuration provider.
using ClientOptions = sdk::ServiceClientOptions;

// The secrets host of a region: "https://secrets.vaults.{region}.zri.{secondLevelDomain}".
std::string EndpointForRegion(std::string_view region,
                              sdk::RegionTables& tables = sdk::RegionTables::Default());

// Thread-safe: every operation works on a copy of the base client taken under the lock, so a
// host or transport change reaches each request whole. One attempt per call unless the
// request carries a retry policy.
class SecretsClient {
 public:
  // A client for the provider that GetGenericConfigurationProvider makes of `provider` (as
  // for the object storage client). Fails when the provider cannot be made or is not valid
  // ("can not create client, bad configuration: %s"); the host is the secrets endpoint of the
  // provider's region.
  static absl::StatusOr<std::unique_ptr<SecretsClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {},
      sdk::auth::InstancePrincipalOptions instance_principal = {});
  // A client over a prepared base client (its host, signer and transport as they are).
  explicit SecretsClient(sdk::BaseClient base);

  SecretsClient(const SecretsClient&) = delete;
  SecretsClient& operator=(const SecretsClient&) = delete;

  std::string Host() const;
  void SetHost(std::string host);
  std::shared_ptr<sdk::HTTPRequestDispatcher> HTTPClient() const;
  void SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  sdk::BaseClient BaseClient() const;

  // GET /20190301/secretbundles/{secretId}[?stage=..]. A status of 400 to 599 gives a service
  // error (sdk::IsServiceError). A secret id that would change which resource the path names
  // (holding "/", or "." or "..") is refused with InvalidArgument before anything is sent.
  sdk::OperationOutcome<GetSecretBundleResponse> GetSecretBundle(
      const base::ContextPtr& ctx, const GetSecretBundleRequest& request) const;

 private:
  mutable std::mutex mu_;
  sdk::BaseClient base_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tolvex::secrets
