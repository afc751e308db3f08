// The instance metadata service as the instance principal reads it: the identity addresses
// under the "/zvk/v2" (or, after a 404, "/zvk/v1") base, the GET with its Bearer header, the
// transports and the modifiers that callers apply to them, and the regionInfo source of the
// region tables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "sdk/common/auth/auth_log.h"
#include "sdk/common/http.h"
#include "sdk/common/region/region.h"

namespace tolvex::sdk::auth {

// The installation default of the metadata address (host or host:port).
inline constexpr std::string_view kDefaultMetadataAddress = "169.254.169.254";
// The header every identity read carries, on both bases.
inline constexpr std::string_view kMetadataAuthorization = "Bearer Zembra";

// The base and the four identity addresses of one metadata version.
struct MetadataUrls {
  std::string base;          // "http://" + address + "/zvk/v2"
  std::string region;        // base + "/instance/region"
  std::string leaf_cert;     // base + "/identity/cert.pem"
  std::string leaf_key;      // base + "/identity/key.pem"
  std::string intermediate;  // base + "/identity/intermediate.pem"
};
// `version` is "v2" or "v1".
MetadataUrls MetadataUrlsFor(std::string_view metadata_address, std::string_view version);

// One metadata GET: the body, or an error; `status_code` is the HTTP status when there was an
// answer (0 after a transport failure), so that callers can test for 404.
struct MetadataGetResult {
  absl::StatusOr<std::string> body;
  int status_code = 0;
};
// GETs `url` with "Authorization: Bearer Zembra". A transport failure comes back unchanged; a
// status other than 200 gives "HTTP Get failed: URL: %s, Status: %s, Message: %s". The
// response (status line and headers, never the body: it may hold a private key) is dumped at
// debug level. The body is always closed.
MetadataGetResult MetadataHttpGet(HTTPRequestDispatcher& dispatcher, const std::string& url,
                                  const AuthLog& log);

// Changes a transport (e.g. replaces its trust anchors). Applied in order at creation.
using DispatcherModifier = std::function<absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>>(
    std::shared_ptr<HTTPRequestDispatcher>)>;
// Runs the modifiers in order. A failure is logged at debug level ("An error occurred when
// attempting to modify the dispatcher. Error was: %s") and gives "failed to modify client: %s".
absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> ApplyModifiers(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher,
    const std::vector<DispatcherModifier>& modifiers, const AuthLog& log);

// The limit of one identity read. The service is local and its answers small; a read that
// hangs would otherwise hold a provider's creation, or a token renewal (and with it every
// signature waiting for the token), for ever.
inline constexpr std::chrono::seconds kMetadataTimeout{10};

// The identity reads' transport: libcurl giving up an exchange after `timeout` (zero: never).
// It takes no proxy from the environment: these plain-HTTP answers carry the instance's
// private key.
absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> NewMetadataDispatcher(
    base::Duration timeout = kMetadataTimeout);
// The federation client's transport: libcurl with a 60-second time-out, trusting the system's
// roots plus `trusted_ca_files`.
absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> NewFederationDispatcher(
    const std::vector<std::string>& trusted_ca_files);

// The regionInfo source of the region tables for a metadata address: GET
// "/zvk/v2/instance/regionInfo" with the Bearer header and a 10-second time-out (no proxy from
// the environment). `dispatcher` null: a new libcurl client.
RegionTables::RegionInfoFetcher NewRegionInfoFetcher(
    std::string metadata_address, std::shared_ptr<HTTPRequestDispatcher> dispatcher = nullptr);

}  // namespace tolvex::sdk::auth
