// The generic artifact service clients: the content client (the artifact's bytes, host
// "https://generic.artifacts.{region}.zri.{secondLevelDomain}") and the artifacts client (the
// artifact's metadata, host "https://artifacts.{region}.zri.{secondLevelDomain}"). Both are
// base clients of the request layer with base path "20160918", signed like every service
// request, one attempt per call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "agent/zri/genericartifact/get_generic_artifact_by_path_request_response.h"
#include "agent/zri/genericartifact/get_generic_artifact_content_by_path_request_response.h"
#include "base/context.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/common/region/region.h"
#include "sdk/common/region/regional_client.h"

namespace tolvex::genericartifact {

inline constexpr std::string_view kApiVersion = "20160918";

// Installation choices of a client beyond its configuration provider.
using ClientOptions = sdk::ServiceClientOptions;

// The host of `service` (sdk::kArtifactsEndpoint or sdk::kGenericArtifactsContentEndpoint)
// in a region.
std::string EndpointForRegion(std::string_view region, const sdk::ServiceEndpointTemplate& service,
                              sdk::RegionTables& tables = sdk::RegionTables::Default());

// What both clients share: a base client whose host and transport the factory and the
// download replace. Thread-safe: every operation works on a copy of the base client taken
// under the lock.
class ServiceClient {
 public:
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  virtual ~ServiceClient() = default;

  std::string Host() const;
  void SetHost(std::string host);
  // Sets the host to the client's service endpoint in `region`.
  void SetRegion(std::string_view region);
  std::shared_ptr<sdk::HTTPRequestDispatcher> HTTPClient() const;
  void SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  sdk::BaseClient BaseClient() const;

 protected:
  // The base client for the provider that GetGenericConfigurationProvider makes of `provider`
  // (as for the object storage client): validated ("can not create client, bad configuration:
  // %s"), host the service's endpoint in the provider's region.
  static absl::StatusOr<sdk::BaseClient> NewBaseClient(
      std::shared_ptr<sdk::ConfigurationProvider> provider,
      const sdk::ServiceEndpointTemplate& service, const ClientOptions& options,
      sdk::auth::InstancePrincipalOptions instance_principal);

  ServiceClient(sdk::BaseClient base, const sdk::ServiceEndpointTemplate& service,
                sdk::RegionTables* region_tables);

 private:
  // Constant after construction.
  const sdk::ServiceEndpointTemplate service_;
  sdk::RegionTables* const region_tables_;  // not owned; null: the process-wide tables

  mutable std::mutex mu_;
  sdk::BaseClient base_ ABSL_GUARDED_BY(mu_);
};

class GenericArtifactsContentClient final : public ServiceClient {
 public:
  static absl::StatusOr<std::unique_ptr<GenericArtifactsContentClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {},
      sdk::auth::InstancePrincipalOptions instance_principal = {});
  // Over a prepared base client; SetRegion uses `region_tables` (null: the process-wide ones).
  explicit GenericArtifactsContentClient(sdk::BaseClient base,
                                         sdk::RegionTables* region_tables = nullptr);

  // On success the response's Content is the artifact's bytes as an open stream that the
  // caller reads and closes, and the raw response gives the HTTP status; on failure the body
  // is closed. A status of 400 to 599 gives a service error. Parameters that would change
  // which resource the path names (a repository id or version holding "/", a "." or ".."
  // segment of the artifact path) are refused with InvalidArgument before anything is sent.
  sdk::OperationOutcome<GetGenericArtifactContentByPathResponse> GetGenericArtifactContentByPath(
      const base::ContextPtr& ctx, const GetGenericArtifactContentByPathRequest& request) const;
};

class ArtifactsClient final : public ServiceClient {
 public:
  static absl::StatusOr<std::unique_ptr<ArtifactsClient>> Create(
      std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options = {},
      sdk::auth::InstancePrincipalOptions instance_principal = {});
  explicit ArtifactsClient(sdk::BaseClient base, sdk::RegionTables* region_tables = nullptr);

  // The artifact's metadata, decoded from the JSON body. Errors and refused parameters as for
  // the content.
  sdk::OperationOutcome<GetGenericArtifactByPathResponse> GetGenericArtifactByPath(
      const base::ContextPtr& ctx, const GetGenericArtifactByPathRequest& request) const;
};

}  // namespace tolvex::genericartifact
