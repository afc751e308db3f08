// The base client that every service client is built on: it prepares a request (user agent,
// date, host, base path), runs the interceptor, signs, sends it through its dispatcher and
// turns a 4xx/5xx answer into a ServiceError. Calls work on copies and never write to the
// client, so one client may be used by several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sleeper.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/retry.h"
#include "sdk/common/sdk_log.h"
#include "sdk/common/signer.h"

namespace tolvex::sdk {

// Request and response bodies are held in memory for the SDK log only up to this size.
inline constexpr int64_t kMaxBodyLenForDebug = 1024000;

// Runs on a prepared request before signing; an error aborts the call.
using RequestInterceptor = std::function<absl::Status(HttpRequest&)>;

struct ClientConfiguration {
  std::optional<sdk::RetryPolicy> RetryPolicy;  // client-wide; the system never sets one
};

// Per-call choices: the signer to use (null: the client's own).
struct ClientCallDetails {
  std::shared_ptr<HTTPRequestSigner> Signer;
};

// The outcome of one call: a transport failure gives an error and no response; a 4xx or 5xx
// status gives the response and a ServiceError; anything else the response alone. Whoever
// holds the response closes its body.
struct CallResult {
  std::optional<HttpResponse> response;
  absl::Status error;
};

struct BaseClient {
  std::shared_ptr<HTTPRequestDispatcher> HTTPClient;
  std::shared_ptr<HTTPRequestSigner> Signer;
  RequestInterceptor Interceptor;  // optional
  std::string Host;                // with or without scheme ("https://" when none)
  std::string UserAgent;           // must not be empty
  std::string BasePath;            // e.g. "20180530"
  ClientConfiguration Configuration;

  // Installation choices, constant after construction.
  base::Clock* Clock = &base::Clock::Real();  // the Date header
  std::shared_ptr<base::Sleeper> Sleeper;     // waits between retries; required to retry
  std::shared_ptr<const SdkLogger> Logger;    // null: DefaultSdkLogger()
  // Keeps request and response bodies out of the SDK log (calls that carry credentials, such
  // as the federation call).
  bool SensitiveBodies = false;

  // The host, prefixed with "https://" when it does not contain "http".
  std::string Endpoint() const;

  // Prepares, signs, sends and checks one request with the client's signer.
  CallResult Call(const base::ContextPtr& ctx, HttpRequest request) const;
  CallResult CallWithDetails(const base::ContextPtr& ctx, HttpRequest request,
                             const ClientCallDetails& details) const;

  // Sets User-Agent and Date, takes scheme and host from Host, and puts BasePath in front of
  // the path (unless the path already contains "/" + BasePath).
  absl::Status PrepareRequest(HttpRequest& request) const;

  const SdkLogger& log() const;
};

// A base client over a signer and a dispatcher with the default user agent. Re-seeds the
// SDK's pseudo-random generator.
BaseClient NewBaseClient(std::shared_ptr<HTTPRequestSigner> signer,
                         std::shared_ptr<HTTPRequestDispatcher> dispatcher);

// A dispatcher for service calls: libcurl with a 60-second overall time-out.
absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> DefaultHTTPDispatcher();

// A base client for a configuration provider: the provider is checked with
// IsConfigurationProviderValid ("can not create client, bad configuration: %s"); the
// dispatcher is DefaultHTTPDispatcher() and the signer the default signer over the provider.
// A provider that reports a delegation token adds the header "zvk-obo-token" to every request
// (through an interceptor) and signs it.
absl::StatusOr<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider);

// The same with a given dispatcher (tests, and clients with their own transport settings).
absl::StatusOr<BaseClient> NewClientWithConfig(
    const std::shared_ptr<ConfigurationProvider>& provider,
    std::shared_ptr<HTTPRequestDispatcher> dispatcher);

// The forms written to the SDK log. Credentials (the security token inside the Authorization
// key id, the delegation token) are masked. `body` null: headers only.
std::string DumpRequestOut(const HttpRequest& request, const std::string* body);
std::string DumpResponse(const HttpResponse& response, const std::string* body);

// Path cleaning as for URL paths: repeated slashes collapsed, "." and ".." resolved, no
// trailing slash ("/" stays).
std::string CleanPath(std::string_view path);

}  // namespace tolvex::sdk
