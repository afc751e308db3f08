/*
 * Builds the two generic artifact clients and runs the one GET operation of each. Create goes
 * through NewBaseClient, which fills missing instance principal options from the client options,
 * wraps the provider and makes a regional base client. It also sets the API version as the base
 * path. The constructor keeps the endpoint template and the region tables, so SetRegion can
 * recompute the host later. Each operation first checks its path parameters and only then hands a
 * copy of the base client to RunOperation, together with a path template. The mutex guards only
 * the base client, so changing the host or transport while a call runs affects only later calls.
 */
#include "agent/zri/genericartifact/clients.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "sdk/common/auth/generic_provider.h"

namespace tolvex::genericartifact {
namespace {

// The parameters are put into the path as they are (the request layer escapes what a URL
// path cannot hold, but not "/"), so a slash or a dot segment would move the request to
// another resource than the one named. Artifact paths may hold slashes.
absl::Status CheckPathParameter(std::string_view field, std::string_view value, bool slashAllowed) {
  // For fields that forbid slashes, the segment loop below then sees the whole value as one
  // segment, so a lone "." or ".." still fails.
  if (!slashAllowed && value.find('/') != std::string_view::npos) {
    return absl::InvalidArgumentError("invalid " + std::string(field) + ": must not contain \"/\"");
  }
  size_t begin = 0;
  // The <= makes the loop also visit an empty value and the empty segment after a trailing slash.
  // Example "a/../b": begin 0, end 1 gives "a"; begin 2, end 4 gives "..", which fails.
  while (begin <= value.size()) {
    size_t end = value.find('/', begin);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view segment = value.substr(begin, end - begin);
    if (segment == "." || segment == "..") {
      return absl::InvalidArgumentError("invalid " + std::string(field) +
                                        ": must not contain a \".\" or \"..\" path segment");
    }
    // After the last segment end equals size, so begin becomes size+1 and the loop ends.
    begin = end + 1;
  }
  return absl::OkStatus();
}

template <typename Request>
absl::Status CheckRequest(const Request& request) {
  // The tuples hold pointers, so no strings are copied. Fields are checked in this order and the
  // first failure is returned, so a request bad in two fields reports only the earlier one.
  const std::tuple<std::string_view, const std::string*, bool> params[] = {
      {"repositoryId", &request.RepositoryId, false},
      {"artifactPath", &request.ArtifactPath, true},
      {"version", &request.Version, false}};
  for (const auto& [field, value, slashAllowed] : params) {
    if (absl::Status st = CheckPathParameter(field, *value, slashAllowed); !st.ok()) return st;
  }
  return absl::OkStatus();
}

constexpr std::string_view kArtifactPath =
    "/generic/repositories/{repositoryId}/artifactPaths/{artifactPath}/versions/{version}";
// The content path is the metadata path plus "/content". The base path set in NewBaseClient comes
// before both, which gives the /20160918/... request URIs the tests expect.
constexpr std::string_view kContentPath =
    "/generic/repositories/{repositoryId}/artifactPaths/{artifactPath}/versions/{version}/"
    "content";

}  // namespace

std::string EndpointForRegion(std::string_view region, const sdk::ServiceEndpointTemplate& service,
                              sdk::RegionTables& tables) {
  return sdk::RegionalEndpoint(region, service, tables);
}

absl::StatusOr<sdk::BaseClient> ServiceClient::NewBaseClient(
    std::shared_ptr<sdk::ConfigurationProvider> provider,
    const sdk::ServiceEndpointTemplate& service, const ClientOptions& options,
    sdk::auth::InstancePrincipalOptions instance_principal) {
  // Options already set by the caller are kept; only missing ones are taken from the client
  // options, so the clock, sleeper and region tables can be given once.
  if (instance_principal.clock == nullptr) instance_principal.clock = options.clock;
  if (!instance_principal.sleeper) instance_principal.sleeper = options.sleeper;
  if (instance_principal.region_tables == nullptr) {
    instance_principal.region_tables = options.region_tables;
  }
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> generic =
      sdk::auth::GetGenericConfigurationProvider(std::move(provider),
                                                 std::move(instance_principal));
  if (!generic.ok()) return generic.status();
  absl::StatusOr<sdk::BaseClient> base = sdk::NewRegionalClient(*generic, service, options);
  if (!base.ok()) return base.status();
  // The base path is set after the regional client is made, which overrides whatever value it had.
  base->BasePath = std::string(kApiVersion);
  return base;
}

ServiceClient::ServiceClient(sdk::BaseClient base, const sdk::ServiceEndpointTemplate& service,
                             sdk::RegionTables* region_tables)
    : service_(service), region_tables_(region_tables), base_(std::move(base)) {}

std::string ServiceClient::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.Host;
}

void ServiceClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.Host = std::move(host);
}

void ServiceClient::SetRegion(std::string_view region) {
  // Null region tables fall back to the process-wide default. The endpoint is computed outside the
  // lock; SetHost takes the lock.
  SetHost(EndpointForRegion(region, service_,
                            region_tables_ ? *region_tables_ : sdk::RegionTables::Default()));
}

std::shared_ptr<sdk::HTTPRequestDispatcher> ServiceClient::HTTPClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.HTTPClient;
}

void ServiceClient::SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.HTTPClient = std::move(dispatcher);
}

// Returns a copy, so an operation keeps one consistent host and transport even if another thread
// changes them during the call.
sdk::BaseClient ServiceClient::BaseClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_;
}

absl::StatusOr<std::unique_ptr<GenericArtifactsContentClient>>
GenericArtifactsContentClient::Create(std::shared_ptr<sdk::ConfigurationProvider> provider,
                                      ClientOptions options,
                                      sdk::auth::InstancePrincipalOptions instance_principal) {
  absl::StatusOr<sdk::BaseClient> base =
      NewBaseClient(std::move(provider), sdk::kGenericArtifactsContentEndpoint, options,
                    std::move(instance_principal));
  if (!base.ok()) return base.status();
  // The same region tables used for the initial host are kept for later SetRegion calls.
  return std::make_unique<GenericArtifactsContentClient>(*std::move(base), options.region_tables);
}

GenericArtifactsContentClient::GenericArtifactsContentClient(sdk::BaseClient base,
                                                             sdk::RegionTables* region_tables)
    : ServiceClient(std::move(base), sdk::kGenericArtifactsContentEndpoint, region_tables) {}

sdk::OperationOutcome<GetGenericArtifactContentByPathResponse>
GenericArtifactsContentClient::GetGenericArtifactContentByPath(
    const base::ContextPtr& ctx, const GetGenericArtifactContentByPathRequest& request) const {
  // A refused request returns an empty response with the error, and nothing is sent.
  if (absl::Status st = CheckRequest(request); !st.ok()) {
    return {GetGenericArtifactContentByPathResponse{}, st};
  }
  // BaseClient() takes its copy under the lock; RunOperation then works without holding it.
  return sdk::RunOperation<GetGenericArtifactContentByPathResponse>(BaseClient(), ctx, request,
                                                                    "GET", kContentPath);
}

absl::StatusOr<std::unique_ptr<ArtifactsClient>> ArtifactsClient::Create(
    std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options,
    sdk::auth::InstancePrincipalOptions instance_principal) {
  absl::StatusOr<sdk::BaseClient> base = NewBaseClient(std::move(provider), sdk::kArtifactsEndpoint,
                                                       options, std::move(instance_principal));
  if (!base.ok()) return base.status();
  return std::make_unique<ArtifactsClient>(*std::move(base), options.region_tables);
}

ArtifactsClient::ArtifactsClient(sdk::BaseClient base, sdk::RegionTables* region_tables)
    : ServiceClient(std::move(base), sdk::kArtifactsEndpoint, region_tables) {}

sdk::OperationOutcome<GetGenericArtifactByPathResponse> ArtifactsClient::GetGenericArtifactByPath(
    const base::ContextPtr& ctx, const GetGenericArtifactByPathRequest& request) const {
  if (absl::Status st = CheckRequest(request); !st.ok()) {
    return {GetGenericArtifactByPathResponse{}, st};
  }
  return sdk::RunOperation<GetGenericArtifactByPathResponse>(BaseClient(), ctx, request, "GET",
                                                             kArtifactPath);
}

}  // namespace tolvex::genericartifact
