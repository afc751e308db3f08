// The libcurl transport: one client per set of connection settings, connections reused
// between its requests, TLS always verified against the client's own trust anchors, request
// bodies pulled from their stream and response bodies handed to the caller as a stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "sdk/common/http.h"

namespace tolvex::sdk {

struct HttpClientOptions {
  // Overall limit of one exchange, from connecting to the last byte of the response body.
  // Zero: no limit.
  base::Duration timeout = base::Duration::zero();
  // Limit of connection set-up (TCP and TLS handshake).
  base::Duration connect_timeout = std::chrono::seconds(30);
  // Gives an exchange up when no byte of it moves for this long while the caller waits for
  // one (the headers, the next part of the body, or room to send the request body): a peer
  // that stops sending cannot hold the caller for ever. Zero: no limit.
  base::Duration stall_timeout = base::Duration::zero();
  // Trust anchors: the system's roots (unless disabled) plus every PEM certificate given here.
  bool use_system_roots = true;
  std::vector<std::string> ca_pems;   // PEM bundles held in memory
  std::vector<std::string> ca_files;  // PEM files (the installation's trustedCAFile)
  // Take proxy settings from the environment (http_proxy, https_proxy, no_proxy).
  bool proxy_from_environment = true;
  // Follow redirects (at most max_redirects), as a default HTTP client does.
  bool follow_redirects = true;
  int max_redirects = 10;
};

class CurlHttpClient final : public HTTPRequestDispatcher {
 public:
  // Fails when a CA file cannot be read, a bundle holds no certificate, or libcurl is not
  // built with OpenSSL.
  static absl::StatusOr<std::shared_ptr<CurlHttpClient>> Create(HttpClientOptions options = {});
  ~CurlHttpClient() override;

  // Sends the request and returns once the response headers are in; the body then streams
  // from the connection as the caller reads it. Transport failures are TransportError()s (a
  // stall is a kTimeout whose text says the download or upload stalled). The request's context
  // cancels the exchange, also while the body is read.
  absl::StatusOr<HttpResponse> Do(HttpRequest& request) override;

  const HttpClientOptions& options() const;

  struct Shared;

 private:
  explicit CurlHttpClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// A copy of `dispatcher`'s settings changed by `change`, as a new client (when `dispatcher` is
// a CurlHttpClient); any other dispatcher is returned unchanged. This is how trust anchors
// and proxy settings are replaced on an existing client.
absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> ModifyCurlClient(
    const std::shared_ptr<HTTPRequestDispatcher>& dispatcher,
    const std::function<void(HttpClientOptions&)>& change);

}  // namespace tolvex::sdk
