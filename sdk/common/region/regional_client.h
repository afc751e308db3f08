// A base client for one service of the provider's region: the construction every regional
// service client shares (transport, clock, retry sleeper and SDK log from the installation, the
// host from the service's endpoint template).
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/sleeper.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/region/region.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::sdk {

// Installation choices of a service client beyond its configuration provider.
struct ServiceClientOptions {
  // Sends the requests; null: the SDK's default HTTP client (60-second overall time-out).
  std::shared_ptr<HTTPRequestDispatcher> dispatcher;
  // Waits between the attempts of a request's retry policy; null: the real clock, unscaled.
  std::shared_ptr<base::Sleeper> sleeper;
  // The clock of the Date header; null: the real clock. Not owned.
  base::Clock* clock = nullptr;
  // The SDK diagnostic log; null: the SDK's default.
  std::shared_ptr<const SdkLogger> logger;
  // The region tables that turn the provider's region into a host; null: the process-wide
  // tables. Not owned.
  RegionTables* region_tables = nullptr;
};

// The host of `service` in `region`, from the service's endpoint template.
std::string RegionalEndpoint(std::string_view region, const ServiceEndpointTemplate& service,
                             RegionTables& tables = RegionTables::Default());

// A base client for `provider` (validated: "can not create client, bad configuration: %s")
// whose host is `service`'s endpoint in the provider's region.
absl::StatusOr<BaseClient> NewRegionalClient(const std::shared_ptr<ConfigurationProvider>& provider,
                                             const ServiceEndpointTemplate& service,
                                             const ServiceClientOptions& options);

}  // namespace tolvex::sdk
