#include "agent/zri/instanceagent/service_client.h"

namespace tolvex::instanceagent {

std::string EndpointForRegion(std::string_view region, sdk::RegionTables& tables) {
  return tables.StringToRegion(region).EndpointForTemplate(
      sdk::kInstanceAgentEndpoint.prefix, sdk::kInstanceAgentEndpoint.endpoint_template, tables);
}

absl::StatusOr<sdk::BaseClient> InstanceAgentServiceClient::NewBaseClient(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider, const ClientOptions& options) {
  if (!provider) {
    return absl::InvalidArgumentError(
        "can not create client, bad configuration: no configuration provider");
  }
  absl::StatusOr<sdk::BaseClient> base =
      options.dispatcher ? sdk::NewClientWithConfig(provider, options.dispatcher)
                         : sdk::NewClientWithConfig(provider);
  if (!base.ok()) return base.status();
  base->BasePath = std::string(kApiVersion);
  if (options.clock != nullptr) base->Clock = options.clock;
  if (options.sleeper) base->Sleeper = options.sleeper;
  if (options.logger) base->Logger = options.logger;
  // The provider has just been validated, which includes reading its region.
  absl::StatusOr<std::string> region = provider->Region();
  if (!region.ok()) return region.status();
  sdk::RegionTables& tables =
      options.region_tables != nullptr ? *options.region_tables : sdk::RegionTables::Default();
  base->Host = EndpointForRegion(*region, tables);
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
  return base_;
}

}  // namespace tolvex::instanceagent
