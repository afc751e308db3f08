/*
 * Wraps an sdk::BaseClient for the instance-agent service behind a mutex. NewBaseClient builds a
 * regional base client and points its BasePath at the API version. The constructor takes ownership
 * of that base client. Later reads and writes of the host and HTTP dispatcher go through mu_.
 * SetRegion resolves an endpoint first and only then takes the lock through SetHost.
 */
#include "agent/zri/instanceagent/service_client.h"

namespace tolvex::instanceagent {

std::string EndpointForRegion(std::string_view region, sdk::RegionTables& tables) {
  return sdk::RegionalEndpoint(region, sdk::kInstanceAgentEndpoint, tables);
}

absl::StatusOr<sdk::BaseClient> InstanceAgentServiceClient::NewBaseClient(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider, const ClientOptions& options) {
  absl::StatusOr<sdk::BaseClient> base =
      sdk::NewRegionalClient(provider, sdk::kInstanceAgentEndpoint, options);
  // On failure the status is returned as is and BasePath stays unset.
  if (!base.ok()) return base.status();
  base->BasePath = std::string(kApiVersion);
  return base;
}

InstanceAgentServiceClient::InstanceAgentServiceClient(
    sdk::BaseClient base, std::shared_ptr<sdk::ConfigurationProvider> provider,
    sdk::RegionTables* region_tables)
    : provider_(std::move(provider)),
      region_tables_(region_tables != nullptr ? region_tables : &sdk::RegionTables::Default()),
      base_(std::move(base)) {}

std::string InstanceAgentServiceClient::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.Host;
}

void InstanceAgentServiceClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.Host = std::move(host);
}

void InstanceAgentServiceClient::SetRegion(std::string_view region) {
  // Region lookups may consult files or the metadata service: not under the lock.
  std::string host = EndpointForRegion(region, *region_tables_);
  SetHost(std::move(host));
}

std::shared_ptr<sdk::HTTPRequestDispatcher> InstanceAgentServiceClient::HTTPClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_.HTTPClient;
}

void InstanceAgentServiceClient::SetHTTPClient(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(mu_);
  base_.HTTPClient = std::move(dispatcher);
}

sdk::BaseClient InstanceAgentServiceClient::BaseClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so later SetHost calls do not change it, though the HTTP dispatcher pointer is
  // still shared.
  return base_;
}

}  // namespace tolvex::instanceagent
