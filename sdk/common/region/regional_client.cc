/*
 * Builds a base client whose host is a service's endpoint in the configuration provider's region.
 * NewRegionalClient creates the client (with the options' dispatcher if one is set), replaces its
 * clock, sleeper and logger only where the options supply them, then reads the region and fills
 * the host through RegionalEndpoint. Any failure from client creation or the region lookup is
 * returned unchanged.
 */
#include "sdk/common/region/regional_client.h"

#include <string>

#include "absl/status/status.h"

namespace tolvex::sdk {

std::string RegionalEndpoint(std::string_view region, const ServiceEndpointTemplate& service,
                             RegionTables& tables) {
  // The same tables both resolve the region name and are handed on to fill the template.
  return tables.StringToRegion(region).EndpointForTemplate(service.prefix,
                                                           service.endpoint_template, tables);
}

absl::StatusOr<BaseClient> NewRegionalClient(const std::shared_ptr<ConfigurationProvider>& provider,
                                             const ServiceEndpointTemplate& service,
                                             const ServiceClientOptions& options) {
  if (!provider) {
    return absl::InvalidArgumentError(
        "can not create client, bad configuration: no configuration provider");
  }
  absl::StatusOr<BaseClient> base = options.dispatcher
                                        ? NewClientWithConfig(provider, options.dispatcher)
                                        : NewClientWithConfig(provider);
  if (!base.ok()) return base.status();
  // The clock is a raw, unowned pointer, so it must outlive the returned client.
  if (options.clock != nullptr) base->Clock = options.clock;
  if (options.sleeper) base->Sleeper = options.sleeper;
  if (options.logger) base->Logger = options.logger;
  // The provider has just been validated, which includes reading its region.
  absl::StatusOr<std::string> region = provider->Region();
  if (!region.ok()) return region.status();
  // Null tables fall back to the process-wide defaults.
  RegionTables& tables =
      options.region_tables != nullptr ? *options.region_tables : RegionTables::Default();
  base->Host = RegionalEndpoint(*region, service, tables);
  return base;
}

}  // namespace tolvex::sdk
