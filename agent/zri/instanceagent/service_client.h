// What the command service's two clients share: a base client of the request layer made from
// a configuration provider (service "instance-agent", base path "20180530"), and a host that
// the poll loop and the content fetch switch while other tasks send requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sleeper.h"
#include "sdk/common/client.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/operation.h"
#include "sdk/common/region/region.h"
#include "sdk/common/region/regional_client.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::instanceagent {

// The service's endpoint prefix and API version (the first segment of every request path).
inline constexpr std::string_view kServiceName = "instance-agent";
inline constexpr std::string_view kApiVersion = "20180530";

// Installation choices of a client beyond its configuration provider.
using ClientOptions = sdk::ServiceClientOptions;

// Thread-safe: every operation works on a copy of the base client taken under the lock, so a
// host or transport change made while requests are in flight reaches each request whole
// (either the old or the new value, never a mixture).
class InstanceAgentServiceClient {
 public:
  InstanceAgentServiceClient(const InstanceAgentServiceClient&) = delete;
  InstanceAgentServiceClient& operator=(const InstanceAgentServiceClient&) = delete;
  virtual ~InstanceAgentServiceClient() = default;

  // The host requests go to (with or without a scheme; "https://" is assumed when missing).
  std::string Host() const;
  void SetHost(std::string host);
  // Sets the host to the service's endpoint in `region`: the template
  // "https://instance-agent.{region}.zri.{secondLevelDomain}" filled for the region.
  void SetRegion(std::string_view region);

  // The transport, so that the client factory can give it the realm's root certificates.
  std::shared_ptr<sdk::HTTPRequestDispatcher> HTTPClient() const;
  void SetHTTPClient(std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);

  // A copy of the base client as it is now.
  sdk::BaseClient BaseClient() const;
  const std::shared_ptr<sdk::ConfigurationProvider>& ConfigurationProvider() const {
    return provider_;
  }

 protected:
  // The base client of a provider: the provider is validated ("can not create client, bad
  // configuration: %s"), the base path set and the host derived from the provider's region.
  static absl::StatusOr<sdk::BaseClient> NewBaseClient(
      const std::shared_ptr<sdk::ConfigurationProvider>& provider, const ClientOptions& options);

  InstanceAgentServiceClient(sdk::BaseClient base,
                             std::shared_ptr<sdk::ConfigurationProvider> provider,
                             sdk::RegionTables* region_tables);

 private:
  const std::shared_ptr<sdk::ConfigurationProvider> provider_;
  sdk::RegionTables* const region_tables_;  // not owned; constant after construction
  mutable std::mutex mu_;
  sdk::BaseClient base_ ABSL_GUARDED_BY(mu_);
};

// The service's endpoint in a region (no lock; used by SetRegion and the factory).
std::string EndpointForRegion(std::string_view region,
                              sdk::RegionTables& tables = sdk::RegionTables::Default());

}  // namespace tolvex::instanceagent
