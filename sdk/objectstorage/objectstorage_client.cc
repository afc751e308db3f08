#include "sdk/objectstorage/objectstorage_client.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk/common/auth/generic_provider.h"

namespace tolvex::objectstorage {
namespace {

// Path parameters are put into the path as they are, so a slash or a dot segment would move
// the request to another resource than the one named.
absl::Status CheckPathName(const std::string& field, const std::string& value, bool slashAllowed) {
  if (!slashAllowed && value.find('/') != std::string::npos) {
    return absl::InvalidArgumentError("invalid " + field + ": must not contain \"/\"");
  }
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find('/', begin);
    if (end == std::string::npos) end = value.size();
    const std::string_view segment = std::string_view(value).substr(begin, end - begin);
    if (segment == "." || segment == "..") {
      return absl::InvalidArgumentError("invalid " + field +
                                        ": must not contain a \".\" or \"..\" path segment");
    }
    begin = end + 1;
  }
  return absl::OkStatus();
}

}  // namespace

std::string EndpointForRegion(std::string_view region, sdk::RegionTables& tables) {
  return sdk::RegionalEndpoint(region, sdk::kObjectStorageEndpoint, tables);
}

absl::StatusOr<std::unique_ptr<ObjectStorageClient>> ObjectStorageClient::Create(
    std::shared_ptr<sdk::ConfigurationProvider> provider, ClientOptions options,
    sdk::auth::InstancePrincipalOptions instance_principal) {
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
      sdk::NewRegionalClient(*generic, sdk::kObjectStorageEndpoint, options);
  if (!base.ok()) return base.status();
  return std::make_unique<ObjectStorageClient>(*std::move(base));
}

ObjectStorageClient::ObjectStorageClient(sdk::BaseClient base) : base_(std::move(base)) {}

std::string ObjectStorageClient::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.Host;
}

void ObjectStorageClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.Host = std::move(host);
}

std::shared_ptr<sdk::HTTPRequestDispatcher> ObjectStorageClient::HTTPClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.HTTPClient;
}

void ObjectStorageClient::SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.HTTPClient = std::move(dispatcher);
}

sdk::BaseClient ObjectStorageClient::BaseClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_;
}

sdk::OperationOutcome<GetObjectResponse> ObjectStorageClient::GetObject(
    const base::ContextPtr& ctx, const GetObjectRequest& request) const {
  const std::tuple<std::string, const std::string&, bool> names[] = {
      {"namespaceName", request.NamespaceName, false},
      {"bucketName", request.BucketName, false},
      {"objectName", request.ObjectName, true}};
  for (const auto& [field, value, slashAllowed] : names) {
    if (absl::Status st = CheckPathName(field, value, slashAllowed); !st.ok()) {
      return {GetObjectResponse{}, st};
    }
  }
  return sdk::RunOperation<GetObjectResponse>(BaseClient(), ctx, request, "GET",
                                              "/n/{namespaceName}/b/{bucketName}/o/{objectName}");
}

}  // namespace tolvex::objectstorage
