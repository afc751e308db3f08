#include "sdk/common/auth/metadata.h"

#include <chrono>

#include "sdk/common/client.h"
#include "sdk/common/curl_client.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

// Reads a response body whole and closes it.
absl::StatusOr<std::string> ReadAndClose(HttpResponse& response) {
  absl::StatusOr<std::string> body = std::string();
  if (response.body) body = ReadAll(*response.body);
  CloseBodyIfValid(&response);
  return body;
}

std::string StatusLine(const HttpResponse& response) {
  return response.status.empty() ? StatusText(response.status_code) : response.status;
}

HttpRequest MetadataRequest(const std::string& url, absl::Status* error) {
  HttpRequest request;
  request.method = "GET";
  absl::StatusOr<Url> parsed = Url::Parse(url);
  if (!parsed.ok()) {
    *error = TransportError(TransportErrorKind::kInvalidRequest,
                            Cat("parse \"", url, "\": ", Msg(parsed.status())));
    return request;
  }
  request.url = *std::move(parsed);
  request.header.Set("Authorization", std::string(kMetadataAuthorization));
  return request;
}

}  // namespace

MetadataUrls MetadataUrlsFor(std::string_view metadata_address, std::string_view version) {
  MetadataUrls urls;
  urls.base = Cat("http://", metadata_address, "/zvk/", version);
  urls.region = urls.base + "/instance/region";
  urls.leaf_cert = urls.base + "/identity/cert.pem";
  urls.leaf_key = urls.base + "/identity/key.pem";
  urls.intermediate = urls.base + "/identity/intermediate.pem";
  return urls;
}

MetadataGetResult MetadataHttpGet(HTTPRequestDispatcher& dispatcher, const std::string& url,
                                  const AuthLog& log) {
  absl::Status bad_url;
  HttpRequest request = MetadataRequest(url, &bad_url);
  if (!bad_url.ok()) return {bad_url, 0};
  absl::StatusOr<HttpResponse> response = dispatcher.Do(request);
  if (!response.ok()) return {response.status(), 0};
  ZAUTH_DEBUG(log, "Dump Response {}", DumpResponse(*response, nullptr));
  int code = response->status_code;
  std::string status_line = StatusLine(*response);
  absl::StatusOr<std::string> body = ReadAndClose(*response);
  if (!body.ok()) return {body.status(), code};
  if (code != 200) {
    return {absl::UnavailableError(Cat("HTTP Get failed: URL: ", url, ", Status: ", status_line,
                                       ", Message: ", *body)),
            code};
  }
  return {*std::move(body), code};
}

absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> ApplyModifiers(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher,
    const std::vector<DispatcherModifier>& modifiers, const AuthLog& log) {
  for (const DispatcherModifier& modify : modifiers) {
    if (!modify) continue;
    absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> changed = modify(dispatcher);
    if (!changed.ok()) {
      ZAUTH_DEBUG(log, "An error occurred when attempting to modify the dispatcher. Error was: {}",
                  Msg(changed.status()));
      return WithMessage(changed.status(), Cat("failed to modify client: ", Msg(changed.status())));
    }
    dispatcher = *std::move(changed);
  }
  return dispatcher;
}

absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> NewMetadataDispatcher(
    base::Duration timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.proxy_from_environment = false;
  absl::StatusOr<std::shared_ptr<CurlHttpClient>> client = CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<HTTPRequestDispatcher>(*std::move(client));
}

absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> NewFederationDispatcher(
    const std::vector<std::string>& trusted_ca_files) {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.ca_files = trusted_ca_files;
  absl::StatusOr<std::shared_ptr<CurlHttpClient>> client = CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<HTTPRequestDispatcher>(*std::move(client));
}

RegionTables::RegionInfoFetcher NewRegionInfoFetcher(
    std::string metadata_address, std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  return [address = std::move(metadata_address),
          dispatcher = std::move(dispatcher)]() -> absl::StatusOr<std::string> {
    std::shared_ptr<HTTPRequestDispatcher> transport = dispatcher;
    if (!transport) {
      HttpClientOptions options;
      options.timeout = kRegionInfoTimeout;
      options.proxy_from_environment = false;
      absl::StatusOr<std::shared_ptr<CurlHttpClient>> client = CurlHttpClient::Create(options);
      if (!client.ok()) return RegionInfoTransportError(Msg(client.status()));
      transport = *std::move(client);
    }
    std::string url = RegionInfoUrl(address);
    absl::Status bad_url;
    HttpRequest request = MetadataRequest(url, &bad_url);
    if (!bad_url.ok()) return RegionInfoTransportError(Msg(bad_url));
    absl::StatusOr<HttpResponse> response = transport->Do(request);
    if (!response.ok()) return RegionInfoTransportError(Msg(response.status()));
    std::string status_line = StatusLine(*response);
    int code = response->status_code;
    absl::StatusOr<std::string> body = ReadAndClose(*response);
    if (!body.ok()) return RegionInfoBodyReadError(Msg(body.status()));
    if (code != 200) return RegionInfoStatusError(url, status_line, *body);
    return body;
  };
}

}  // namespace tolvex::sdk::auth
