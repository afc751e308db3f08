// The factory of the plugin's long-lived service clients: which configuration provider gives
// their credentials, which host each one calls, and which root certificates their transports
// trust. In realms whose roots come from the instance metadata service, the CA bundles of the
// identity document replace the system's roots; they are cached process-wide for 60 minutes,
// and the age of that cache is also what tells the plugin's getters to replace their clients.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/genericartifact/clients.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/compute_instance_agent_poller_client.h"
#include "agent/zri/instanceagent/service_client.h"
#include "agent/zri/instancemetadata/client.h"
#include "agent/zri/secrets/secrets_client.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/config_providers.h"
#include "sdk/common/configuration.h"
#include "sdk/common/http.h"
#include "sdk/common/region/region.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::clients {

// The command service of a development run.
inline constexpr std::string_view kDevCommandServiceEndpoint = "http://localhost:19000";
// Realms whose TLS roots are the CA bundles served by the instance metadata service.
inline constexpr std::array<std::string_view, 5> kMetadataCARealms = {"zr5", "zr6", "zr7", "zr11",
                                                                      "zr12"};
// How long fetched metadata CA bundles (or the finding that there are none) are used.
inline constexpr base::Duration kMetadataCACacheExpiry = std::chrono::minutes(60);
// The overall time-out of a service client's transport.
inline constexpr base::Duration kServiceClientTimeout = std::chrono::seconds(60);
// Object storage moves objects and upload parts of any size, so its transport has no overall
// time-out (a 128 MiB part needs more than 60 s below about 2 MB/s); it gives an exchange up
// when no byte of it moves for this long instead.
inline constexpr base::Duration kObjectStorageStallTimeout = std::chrono::seconds(60);

bool IsMetadataCARealm(std::string_view realm_key);

// The metadata CA bundles last fetched (possibly empty) and when they were stored. The process
// shares one (Default()); tests make their own with a fake clock. Thread-safe.
class MetadataCACache {
 public:
  explicit MetadataCACache(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}
  MetadataCACache(const MetadataCACache&) = delete;
  MetadataCACache& operator=(const MetadataCACache&) = delete;

  static MetadataCACache& Default();

  // Replaces the bytes and stamps them with the clock's present time.
  void Store(std::string pem);
  std::string Pem() const;
  // No bytes held.
  bool Empty() const;
  // Never stored, or stored more than 60 minutes ago.
  bool Expired() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::string pem_ ABSL_GUARDED_BY(mu_);
  std::optional<base::MonoTime> storedAt_ ABSL_GUARDED_BY(mu_);  // an age: monotonic
};

// What the factory is built from: the process options and installation settings, and the
// collaborators that tests replace.
struct FactoryOptions {
  // The "dev" option: development run.
  bool dev = false;
  // The "zri-config" option: an SDK configuration file with the credentials.
  std::string zri_config;
  // How the SDK's configuration providers of development runs and of zri-config find the home
  // directory ("~/" paths, the default files) and where they log. Default: the account's home
  // directory and the SDK log.
  sdk::ConfigProviderOptions config_providers;
  // The installation setting endpointOverrides: prefix -> base URL, replacing the hosts the
  // region (or the special region) would give.
  sdk::EndpointOverrides endpoint_overrides;
  // The installation setting trustedCAFile: PEM trust anchors added to every service client's
  // transport (also after the metadata roots replaced the system's). Empty: none.
  std::string trusted_ca_file;

  // The process's runtime (required): the factory sets the clock of every client made here and
  // the sleeper of their retry and renewal waits from it, over what the option records below
  // hold.
  std::shared_ptr<const base::Runtime> runtime;

  // The metadata clients made here (metadata address and file, transport). Identity
  // documents are always read from the service, never from the metadata file.
  instancemetadata::ClientOptions metadata;
  // The instance principal's settings and collaborators, passed as they are (the factory adds
  // only its transport modifier).
  sdk::auth::InstancePrincipalOptions principal;
  // Options of the command service and object storage clients. A null dispatcher gives each
  // client its own libcurl transport with a 60-second time-out, the system's roots and
  // trusted_ca_file.
  instanceagent::ClientOptions command_client;
  objectstorage::ClientOptions object_storage;
  // Options of the deployment clients (secrets, artifact metadata, artifact content); a null
  // dispatcher as above (the artifact content's transport like object storage's).
  sdk::ServiceClientOptions deployment;
  // Turns canonical region names into regions. Null: the process-wide tables.
  sdk::RegionTables* region_tables = nullptr;
  // Null: MetadataCACache::Default().
  MetadataCACache* ca_cache = nullptr;
};

// Creates the service clients. Holds no client itself (the plugin agent caches them). All
// operations may be called from several threads at once.
class ClientFactory {
 public:
  explicit ClientFactory(FactoryOptions options);
  ClientFactory(const ClientFactory&) = delete;
  ClientFactory& operator=(const ClientFactory&) = delete;

  // Development run without zri-config: the SDK's default provider; with zri-config
  // (development run or not): a file provider for that file and the profile "DEFAULT";
  // otherwise the agent's instance principal with an empty region and AppendIMDSCerts as
  // transport modifier (its failure is logged as the error's text). The file-based providers
  // read their files only when asked, so a missing file or profile shows when a client is made
  // from them ("can not create client, bad configuration: %s").
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> GetConfigurationProvider();

  // The command service endpoint. Development run: "http://localhost:19000", without reading
  // the metadata. An "instance-agent" override: the override. Otherwise from the instance
  // document (its error is returned): the special region's fixed host, else the template
  // filled for the canonical region. Logged as "command service endpoint: %v".
  absl::StatusOr<std::string> CommandServiceEndpoint(instancemetadata::Client* metadataClient);
  // The object storage endpoint: the instance document is read first (its error is returned);
  // then the "objectstorage" override, else the special region's fixed host, else empty (the
  // client keeps the host derived from its provider's region).
  absl::StatusOr<std::string> ObjectStorageEndpoint(instancemetadata::Client* metadataClient);

  // A command service client from a new provider, with the metadata roots applied to its
  // transport and its host replaced by the command service endpoint when there is one (an
  // endpoint error only keeps the region-derived host). A constructor failure is logged
  // ("Could not create command-internal client" / "Could not create command-poller client").
  absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient>>
  NewCommandInternalClient(instancemetadata::Client* metadataClient);
  absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient>>
  NewCommandPollClient(instancemetadata::Client* metadataClient);
  // The object storage client, likewise ("could not create object storage client"); an
  // endpoint error fails the creation. Unlike the command service clients, it takes the SDK's
  // instance principal (with the principal settings, without the metadata-CA modifier) when
  // the provider is a configuration file that asks for it.
  absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>> NewObjectStorageClient(
      instancemetadata::Client* metadataClient);

  // The deployment clients. Each takes its provider as the object storage client does, gets
  // the metadata roots on its transport and, with an override of its service prefix
  // ("secrets", "artifacts", "genericartifactscontent"), the override as its host. A
  // constructor failure is logged ("could not create secrets client", "could not create
  // generic artifact client", "could not create generic artifact content client").
  // The secrets client is for the instance's region: the instance document is read first (its
  // error fails the creation), then the host is the override or the secrets endpoint of the
  // canonical region.
  absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> NewSecretsClient(
      instancemetadata::Client* metadataClient);
  // The artifact clients are for the region given (the repository's, not the instance's). The
  // content client moves artifacts of any size: its transport has the stall time-out instead
  // of an overall one.
  absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> NewArtifactsClient(
      instancemetadata::Client* metadataClient, const sdk::Region& region);
  absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
  NewGenericArtifactsContentClient(instancemetadata::Client* metadataClient,
                                   const sdk::Region& region);

  // The metadata-CA modifier (also handed to the instance principal). Fetches the bundles when
  // the cache is empty or expired: in one of the five realms from the identity document
  // ("Using Root CA via IMDS in supported realm '%s'"); an identity document error stores an
  // empty cache and is returned; no bundles store an empty cache and leave the transport as it
  // is. With bundles, a libcurl transport is replaced by a copy that trusts exactly them (plus
  // trustedCAFile) and takes no proxy from the environment ("failed to append ca-certs to cert
  // pool" when they hold no certificate); other transports are returned unchanged. On error
  // the caller keeps its transport.
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendIMDSCerts(
      std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  // The same, under the name used for the special region.
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendR1Certs(
      std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  // Whether the metadata CA cache has expired (the getters then replace their clients).
  bool IMDSCacheExpired() const;

  // Applies the metadata roots to a client's transport and returns the transport to use: with
  // no instance document, the one given; in the special region AppendR1Certs (a failure logs
  // "failed to modify client for r1 cert"), elsewhere AppendIMDSCerts (a failure logs "failed
  // to load IMDS certs %v"), the given transport being kept on failure.
  std::shared_ptr<sdk::HTTPRequestDispatcher> modifyClient(
      instancemetadata::Client* metadataClient,
      std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);

  // A new metadata client with the factory's metadata settings.
  std::shared_ptr<instancemetadata::Client> NewMetadataClient() const;

  // The federation host of every instance principal made from now on (the special region's),
  // over ZRI_SDK_AUTH_CLIENT_REGION_URL.
  void SetAuthHost(std::string host);
  // The instance principal's options as the next provider gets them: options().principal with
  // the host of SetAuthHost, if any.
  sdk::auth::InstancePrincipalOptions principalOptions() const;

  // The region of a canonical region name, through the factory's region tables.
  sdk::Region StringToRegion(std::string_view text) const;
  const FactoryOptions& options() const { return options_; }
  MetadataCACache& caCache() const { return caCache_; }
  sdk::RegionTables& regionTables() const { return regionTables_; }

 private:
  // A service client's transport: the one given in `configured`, else a new libcurl client
  // with the overall time-out kServiceClientTimeout, or, for `bulk` transfers, none but the
  // stall time-out kObjectStorageStallTimeout.
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> serviceDispatcher(
      const std::shared_ptr<sdk::HTTPRequestDispatcher>& configured, bool bulk = false) const;

  // A deployment client of `service` for `region`: provider, transport (bulk: without an
  // overall time-out), metadata roots, host from the region or the service's override.
  template <typename Client>
  absl::StatusOr<std::shared_ptr<Client>> newDeploymentClient(
      instancemetadata::Client* metadataClient, const sdk::Region& region,
      const sdk::ServiceEndpointTemplate& service, bool bulk, std::string_view failureLog);

  template <typename Client>
  absl::StatusOr<std::shared_ptr<Client>> newCommandClient(instancemetadata::Client* metadataClient,
                                                           std::string_view failureLog);

  // Constant after construction.
  const FactoryOptions options_;
  MetadataCACache& caCache_;
  sdk::RegionTables& regionTables_;

  mutable std::mutex authHostMu_;
  std::optional<std::string> authHost_ ABSL_GUARDED_BY(authHostMu_);
};

// Closes a response body when there is a response and a body (ResponseClose).
inline void ResponseClose(sdk::HttpResponse* response) { sdk::CloseBodyIfValid(response); }

}  // namespace tolvex::clients
