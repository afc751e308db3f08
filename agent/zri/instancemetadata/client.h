// The instance metadata client: fetches the instance document ("instance/") and the identity
// document ("identity/") from the metadata service, v2 first and v1 after any v2 failure, and
// keeps the last good document for 60 seconds. When the installation names a metadata file
// (the "metadata-config" option), the instance document is read from that file instead, at
// every call.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "agent/zri/instancemetadata/model.h"
#include "base/clock.h"
#include "sdk/common/http.h"

namespace tolvex::instancemetadata {

inline constexpr std::string_view kDefaultMetadataAddress = "169.254.169.254";
inline constexpr std::string_view kInstanceEndpoint = "instance/";
inline constexpr std::string_view kIdentityEndpoint = "identity/";
// The overall time-out of one metadata request.
inline constexpr std::chrono::seconds kMetadataTimeout{10};
// How long a fetched document is used before the next fetch.
inline constexpr std::chrono::seconds kMetadataCacheTime{60};

struct ClientOptions {
  // The installation setting metadataAddress: host or host:port.
  std::string metadata_address = std::string(kDefaultMetadataAddress);
  // The "metadata-config" option: a JSON file read instead of the service. Empty: none.
  std::string metadata_file;
  // null: NewMetadataHttpClient().
  std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher;
  // null: the real clock.
  base::Clock* clock = nullptr;
};

// libcurl with a 10-second overall time-out and no proxy taken from the environment.
absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> NewMetadataHttpClient();

// What BaseClient::Get gives: the document held after the call (possibly an older one) and
// the error of this call (OK when it succeeded).
struct RawDocument {
  std::optional<std::string> data;
  absl::Status error;
};

// Fetches and caches one document. Thread-safe: one lock guards the document and its expiry,
// and refreshes are made one at a time.
class BaseClient {
 public:
  BaseClient(std::string imds_endpoint, ClientOptions options);

  // With a metadata file: reads it ("metadata file doesn't exist, %v" / "failed to read
  // instance metadata from file %s" are logged on failure) and never caches. Otherwise gives
  // the held document while it is younger than 60 seconds, else GETs the v2 URL (with
  // "Authorization: Bearer Zembra") and, when that fails for any reason, the v1 URL (without
  // it); a failure of both keeps the held document and reports the v1 error.
  RawDocument Get();

  // base + "/" + endpoint for the base "http://<address>/zvk/v2" or ".../zvk/v1".
  std::string V2Url() const;
  std::string V1Url() const;

 private:
  absl::StatusOr<std::string> FetchOnce(const std::string& url, bool with_authorization);
  RawDocument ReadFile();

  // Constant after construction.
  const std::string imds_endpoint_;
  const ClientOptions options_;
  base::Clock& clock_;
  std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher_;
  absl::Status dispatcher_error_;  // why no transport could be made

  std::mutex refresh_mu_;  // one refresh at a time; taken before mu_
  mutable std::mutex mu_;
  std::optional<std::string> metadata_ ABSL_GUARDED_BY(mu_);
  base::MonoTime expiry_time_ ABSL_GUARDED_BY(mu_);  // a cache age: monotonic
};

// The instance document.
class Client {
 public:
  explicit Client(ClientOptions options)
      : base_(std::string(kInstanceEndpoint), std::move(options)) {}

  // The decoded document; an error only when no document is held at all or it does not
  // decode (a refresh error with an older document held is not passed on).
  absl::StatusOr<InstanceMetadata> Get();
  RawDocument GetRaw() { return base_.Get(); }

  // Each is empty text (or Unknown) when the document or the part is missing.
  std::string GetRealmKey();  // region info's realm key
  std::string GetRegion();    // region info's region identifier
  std::string GetShape();
  std::string GetId();
  std::string GetCompartmentId();
  std::string GetAvailabilityDomain();
  DesiredState GetMonitoringState();  // Disable when monitoring is disabled, else Enable
  DesiredState GetManagementState();
  DesiredState AreAllPluginsDisabled();
  // The state listed for the plugin's display name: Enable for "ENABLED", Disable for
  // "DISABLED"; entries with other states are passed over; Unknown when nothing decides.
  DesiredState GetPluginState(std::string_view internal_name);

 private:
  BaseClient base_;
};

// The identity document.
class IdentityClient {
 public:
  explicit IdentityClient(ClientOptions options)
      : base_(std::string(kIdentityEndpoint), std::move(options)) {}

  absl::StatusOr<IdentityMetadata> Get();
  RawDocument GetRaw() { return base_.Get(); }
  // The customer, identity, internal and transitional CA bundles joined by "\n" and trimmed;
  // empty (and no error) when any of them is empty.
  absl::StatusOr<std::string> GetZNSRCertificates();

 private:
  BaseClient base_;
};

std::shared_ptr<Client> NewClient(ClientOptions options = {});
std::shared_ptr<IdentityClient> NewIdentityClient(ClientOptions options = {});

// client->Get(), or "instance metadata c is null" without a client.
absl::StatusOr<InstanceMetadata> GetMetadata(Client* client);

}  // namespace tolvex::instancemetadata
