#include "agent/zri/instancemetadata/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "sdk/common/curl_client.h"
#include "sdk/common/strings.h"

namespace tolvex::instancemetadata {
namespace {

std::string StatusLine(const sdk::HttpResponse& response) {
  return response.status.empty() ? sdk::StatusText(response.status_code) : response.status;
}

// Reads a whole file (the metadata document is small).
absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      absl::Status err = base::ErrnoError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> NewMetadataHttpClient() {
  sdk::HttpClientOptions options;
  options.timeout = kMetadataTimeout;
  options.proxy_from_environment = false;
  absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> client =
      sdk::CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<sdk::HTTPRequestDispatcher>(*std::move(client));
}

BaseClient::BaseClient(std::string imds_endpoint, ClientOptions options)
    : imds_endpoint_(std::move(imds_endpoint)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::Clock::Real()),
      dispatcher_(options_.dispatcher) {
  // The first Get fetches: the held document expires at creation.
  expiry_time_ = clock_.MonoNow();
  if (!dispatcher_ && options_.metadata_file.empty()) {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> made = NewMetadataHttpClient();
    if (made.ok()) {
      dispatcher_ = *std::move(made);
    } else {
      dispatcher_error_ = made.status();
    }
  }
}

std::string BaseClient::V2Url() const {
  return sdk::Cat("http://", options_.metadata_address, "/zvk/v2/", imds_endpoint_);
}

std::string BaseClient::V1Url() const {
  return sdk::Cat("http://", options_.metadata_address, "/zvk/v1/", imds_endpoint_);
}

RawDocument BaseClient::ReadFile() {
  const std::string& path = options_.metadata_file;
  struct stat st;
  absl::StatusOr<std::string> content;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    content = base::ErrnoError("stat", path);
    TLOG("metadata file doesn't exist, {}", path);
  } else {
    content = ReadWholeFile(path);
    if (!content.ok()) TLOG("failed to read instance metadata from file {}", path);
  }
  std::lock_guard lock(mu_);
  if (!content.ok()) return {metadata_, content.status()};
  metadata_ = *std::move(content);
  return {metadata_, absl::OkStatus()};
}

absl::StatusOr<std::string> BaseClient::FetchOnce(const std::string& url, bool with_authorization) {
  if (!dispatcher_) {
    TLOG("failed to get response from {}, err: {}", url, sdk::Msg(dispatcher_error_));
    return dispatcher_error_;
  }
  sdk::HttpRequest request;
  request.method = "GET";
  absl::StatusOr<sdk::Url> parsed = sdk::Url::Parse(url);
  if (!parsed.ok()) {
    TLOG("failed to get response from {}, err: {}", url, sdk::Msg(parsed.status()));
    return parsed.status();
  }
  request.url = *std::move(parsed);
  if (with_authorization) request.header.Set("Authorization", "Bearer Zembra");

  absl::StatusOr<sdk::HttpResponse> response = dispatcher_->Do(request);
  if (!response.ok()) {
    TLOG("failed to get response from {}, err: {}", url, sdk::Msg(response.status()));
    return response.status();
  }
  std::string status = StatusLine(*response);
  if (response->status_code != 200) {
    sdk::CloseBodyIfValid(&*response);
    std::string text = sdk::Cat("failed to get metadata from ", url, " , status ", status);
    TLOG("{}", text);
    return absl::UnavailableError(text);
  }
  absl::StatusOr<std::string> body = std::string();
  if (response->body) body = sdk::ReadAll(*response->body);
  sdk::CloseBodyIfValid(&*response);
  if (!body.ok()) {
    TLOG("failed to get response from {}, err: {}", url, sdk::Msg(body.status()));
    return body.status();
  }
  TLOG("fetched metadata from {} , status {}", url, status);
  return body;
}

RawDocument BaseClient::Get() {
  if (!options_.metadata_file.empty()) return ReadFile();
  {
    std::lock_guard lock(mu_);
    if (metadata_ && clock_.MonoNow() < expiry_time_) return {metadata_, absl::OkStatus()};
  }
  std::lock_guard refresh(refresh_mu_);
  {
    // Another caller may have refreshed while this one waited.
    std::lock_guard lock(mu_);
    if (metadata_ && clock_.MonoNow() < expiry_time_) return {metadata_, absl::OkStatus()};
  }
  absl::StatusOr<std::string> fetched = FetchOnce(V2Url(), true);
  if (!fetched.ok()) fetched = FetchOnce(V1Url(), false);
  std::lock_guard lock(mu_);
  if (!fetched.ok()) return {metadata_, fetched.status()};
  metadata_ = *std::move(fetched);
  expiry_time_ = clock_.MonoNow() + kMetadataCacheTime;
  return {metadata_, absl::OkStatus()};
}

absl::StatusOr<InstanceMetadata> Client::Get() {
  RawDocument raw = base_.Get();
  if (!raw.data) return raw.error;
  absl::StatusOr<InstanceMetadata> decoded = DecodeInstanceMetadata(*raw.data);
  if (!decoded.ok()) TLOG("failed to decode the instance metadata: {}", sdk::Msg(decoded.status()));
  return decoded;
}

std::string Client::GetRealmKey() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() && m->RegionInfo ? m->RegionInfo->RealmKey : "";
}

std::string Client::GetRegion() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() && m->RegionInfo ? m->RegionInfo->RegionIdentifier : "";
}

std::string Client::GetShape() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() ? m->Shape : "";
}

std::string Client::GetId() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() ? m->ID : "";
}

std::string Client::GetCompartmentId() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() ? m->CompartmentID : "";
}

std::string Client::GetAvailabilityDomain() {
  absl::StatusOr<InstanceMetadata> m = Get();
  return m.ok() ? m->AvailabilityDomain : "";
}

namespace {

DesiredState FromFlag(const absl::StatusOr<InstanceMetadata>& m, bool AgentConfig::*flag) {
  if (!m.ok() || !m->AgentConfig) return DesiredState::kUnknown;
  return (*m->AgentConfig).*flag ? DesiredState::kDisable : DesiredState::kEnable;
}

}  // namespace

DesiredState Client::GetMonitoringState() {
  return FromFlag(Get(), &AgentConfig::MonitoringDisabled);
}

DesiredState Client::GetManagementState() {
  return FromFlag(Get(), &AgentConfig::ManagementDisabled);
}

DesiredState Client::AreAllPluginsDisabled() {
  return FromFlag(Get(), &AgentConfig::AllPluginsDisabled);
}

DesiredState Client::GetPluginState(std::string_view internal_name) {
  std::string_view public_name = PluginDisplayName(internal_name);
  TLOG("publicName {} for plugin {}", public_name, internal_name);
  absl::StatusOr<InstanceMetadata> m = Get();
  if (!m.ok() || !m->AgentConfig || m->AgentConfig->PluginsConfig.empty()) {
    return DesiredState::kUnknown;
  }
  for (const PluginsConfig& plugin : m->AgentConfig->PluginsConfig) {
    if (plugin.Name != public_name) continue;
    if (plugin.DesiredState == "ENABLED") return DesiredState::kEnable;
    if (plugin.DesiredState == "DISABLED") return DesiredState::kDisable;
  }
  return DesiredState::kUnknown;
}

absl::StatusOr<IdentityMetadata> IdentityClient::Get() {
  RawDocument raw = base_.Get();
  if (!raw.data) return raw.error;
  absl::StatusOr<IdentityMetadata> decoded = DecodeIdentityMetadata(*raw.data);
  if (!decoded.ok()) TLOG("failed to decode the identity metadata: {}", sdk::Msg(decoded.status()));
  return decoded;
}

absl::StatusOr<std::string> IdentityClient::GetZNSRCertificates() {
  absl::StatusOr<IdentityMetadata> m = Get();
  if (!m.ok()) return m.status();
  if (m->CustomerCABundlePem.empty() || m->IdentityCABundlePem.empty() ||
      m->InternalCABundlePem.empty() || m->TransitionalCABundlePem.empty()) {
    return std::string();
  }
  std::string joined = sdk::Cat(m->CustomerCABundlePem, "\n", m->IdentityCABundlePem, "\n",
                                m->InternalCABundlePem, "\n", m->TransitionalCABundlePem);
  return std::string(sdk::TrimSpace(joined));
}

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

std::shared_ptr<IdentityClient> NewIdentityClient(ClientOptions options) {
  return std::make_shared<IdentityClient>(std::move(options));
}

absl::StatusOr<InstanceMetadata> GetMetadata(Client* client) {
  if (client == nullptr) return absl::FailedPreconditionError("instance metadata c is null");
  return client->Get();
}

}  // namespace tolvex::instancemetadata
