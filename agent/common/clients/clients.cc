/*
 * Builds the agent's service clients and the certificate handling they share. Each New*Client
 * first gets a configuration provider: the default chain in dev mode, a config file when a path is
 * set, and instance principal auth otherwise. It then creates the client on the dispatcher from
 * its options or a fresh curl client, swaps in the dispatcher returned by modifyClient and sets
 * the host. Certificate work goes through AppendIMDSCerts, which refills a shared MetadataCACache
 * from the identity endpoint in listed realms and points the curl client at those roots alone. An
 * auth host set through SetAuthHost applies to principal options built afterwards.
 */
#include "agent/common/clients/clients.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "agent/common/logger/log.h"
#include "agent/zri/auth/instance_principal.h"
#include "base/errors.h"
#include "sdk/common/curl_client.h"

namespace tolvex::clients {
namespace {

// How many PEM certificates `pem` holds (blocks that do not parse end the count, as they end
// any reading of a bundle).
int CountPemCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // PEM_read_bio_X509 leaves an error on OpenSSL's thread error queue when it reaches the end or a
  // bad block; clearing it keeps later OpenSSL calls on this thread from seeing it.
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

}  // namespace

// Exact, case-sensitive match against the listed realm keys.
bool IsMetadataCARealm(std::string_view realm_key) {
  return std::find(kMetadataCARealms.begin(), kMetadataCARealms.end(), realm_key) !=
         kMetadataCARealms.end();
}

// ---------------------------------------------------------------------------------------------
// MetadataCACache

MetadataCACache& MetadataCACache::Default() {
  // Allocated once and never destroyed, so it stays usable during static destruction; the
  // function-local static makes the first use thread-safe.
  static MetadataCACache* cache = new MetadataCACache(base::Clock::Real());
  return *cache;
}

void MetadataCACache::Store(std::string pem) {
  const base::MonoTime now = clock_.MonoNow();
  std::lock_guard<std::mutex> lock(mu_);
  pem_ = std::move(pem);
  // An empty text still records the time, but Empty() then makes AppendIMDSCerts fetch again
  // whatever the expiry.
  storedAt_ = now;
}

std::string MetadataCACache::Pem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pem_;
}

bool MetadataCACache::Empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pem_.empty();
}

bool MetadataCACache::Expired() const {
  const base::MonoTime now = clock_.MonoNow();
  std::lock_guard<std::mutex> lock(mu_);
  // Never stored counts as expired; a stored value expires once strictly more than
  // kMetadataCACacheExpiry has passed on the monotonic clock.
  return !storedAt_.has_value() || now - *storedAt_ > kMetadataCACacheExpiry;
}

// ---------------------------------------------------------------------------------------------
// ClientFactory

namespace {

// The options with the runtime's clock and sleeper in every record that takes them.
FactoryOptions WithRuntime(FactoryOptions options) {
  // Every client record is wired to the runtime's clock and shared sleeper, overwriting what the
  // options carried, so a missing runtime is rejected at construction.
  if (options.runtime == nullptr) {
    throw std::invalid_argument("client factory: the runtime is required");
  }
  base::Clock& clock = options.runtime->clock();
  const std::shared_ptr<base::Sleeper>& sleeper = options.runtime->shared_sleeper();
  options.metadata.clock = &clock;
  options.principal.clock = &clock;
  options.principal.sleeper = sleeper;
  options.command_client.clock = &clock;
  options.command_client.sleeper = sleeper;
  options.object_storage.clock = &clock;
  options.object_storage.sleeper = sleeper;
  return options;
}

}  // namespace

// The CA cache and region tables fall back to process-wide defaults when the options give none.
ClientFactory::ClientFactory(FactoryOptions options)
    : options_(WithRuntime(std::move(options))),
      caCache_(options_.ca_cache != nullptr ? *options_.ca_cache : MetadataCACache::Default()),
      regionTables_(options_.region_tables != nullptr ? *options_.region_tables
                                                      : sdk::RegionTables::Default()) {}

sdk::Region ClientFactory::StringToRegion(std::string_view text) const {
  return regionTables_.StringToRegion(text);
}

std::shared_ptr<instancemetadata::Client> ClientFactory::NewMetadataClient() const {
  return instancemetadata::NewClient(options_.metadata);
}

void ClientFactory::SetAuthHost(std::string host) {
  std::lock_guard<std::mutex> lock(authHostMu_);
  authHost_ = std::move(host);
}

// Copies the configured principal options and, under the host lock, replaces the auth host with
// the one from SetAuthHost, if any; each client creation reads it anew.
sdk::auth::InstancePrincipalOptions ClientFactory::principalOptions() const {
  sdk::auth::InstancePrincipalOptions principal = options_.principal;
  std::lock_guard<std::mutex> lock(authHostMu_);
  if (authHost_) principal.auth_host = authHost_;
  return principal;
}

absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>>
ClientFactory::GetConfigurationProvider() {
  // Dev mode without a config path uses the SDK's default provider chain; a config path wins in
  // either mode and is read with its DEFAULT profile.
  if (options_.dev && options_.zri_config.empty()) {
    return sdk::DefaultConfigProvider(options_.config_providers);
  }
  if (!options_.zri_config.empty()) {
    return std::shared_ptr<sdk::ConfigurationProvider>(
        std::make_shared<sdk::FileConfigurationProvider>(options_.zri_config, "", "DEFAULT",
                                                         options_.config_providers));
  }
  // Otherwise instance principal auth, whose dispatcher passes through AppendIMDSCerts so token
  // requests can use the metadata CA in listed realms; a failure is logged and returned.
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider =
      auth::NewInstancePrincipalConfigurationProvider(
          "",
          [this](std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
            return AppendIMDSCerts(std::move(dispatcher));
          },
          principalOptions());
  if (!provider.ok()) {
    TLOG("{}", base::ErrorText(provider.status()));
  }
  return provider;
}

absl::StatusOr<std::string> ClientFactory::CommandServiceEndpoint(
    instancemetadata::Client* metadataClient) {
  std::string endpoint;
  // Precedence: the dev endpoint, then an endpoint override, then the region from instance
  // metadata; only the last needs metadata.
  if (options_.dev) {
    endpoint = std::string(kDevCommandServiceEndpoint);
  } else if (auto overridden = sdk::EndpointOverride(options_.endpoint_overrides,
                                                     sdk::kInstanceAgentEndpoint.prefix)) {
    // An installation that names the host needs no region to find it.
    endpoint = *std::move(overridden);
  } else {
    absl::StatusOr<instancemetadata::InstanceMetadata> md =
        instancemetadata::GetMetadata(metadataClient);
    if (!md.ok()) return md.status();
    // Special regions use a fixed host instead of the region template.
    if (sdk::IsSpecialRegion(md->CanonicalRegionName)) {
      endpoint = std::string(sdk::SpecialRegionFixedHosts().command_service);
    } else {
      endpoint =
          StringToRegion(md->CanonicalRegionName)
              .EndpointForTemplate(sdk::kInstanceAgentEndpoint.prefix,
                                   sdk::kInstanceAgentEndpoint.endpoint_template, regionTables_);
    }
  }
  TLOG("command service endpoint: {}", endpoint);
  return endpoint;
}

absl::StatusOr<std::string> ClientFactory::ObjectStorageEndpoint(
    instancemetadata::Client* metadataClient) {
  absl::StatusOr<instancemetadata::InstanceMetadata> md =
      instancemetadata::GetMetadata(metadataClient);
  if (!md.ok()) return md.status();
  if (auto overridden =
          sdk::EndpointOverride(options_.endpoint_overrides, sdk::kObjectStorageEndpoint.prefix)) {
    return *std::move(overridden);
  }
  if (sdk::IsSpecialRegion(md->CanonicalRegionName)) {
    return std::string(sdk::SpecialRegionFixedHosts().object_storage);
  }
  // An empty endpoint tells NewObjectStorageClient to keep the client's own host.
  return std::string();
}

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> ClientFactory::serviceDispatcher(
    const std::shared_ptr<sdk::HTTPRequestDispatcher>& configured, bool bulk) const {
  // A dispatcher given in the options is used as it is; otherwise a new curl client is created.
  if (configured) return configured;
  sdk::HttpClientOptions http;
  // Bulk clients bound only stalls, the others bound the whole request.
  if (bulk) {
    http.stall_timeout = kObjectStorageStallTimeout;
  } else {
    http.timeout = kServiceClientTimeout;
  }
  if (!options_.trusted_ca_file.empty()) http.ca_files.push_back(options_.trusted_ca_file);
  absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> client = sdk::CurlHttpClient::Create(http);
  if (!client.ok()) return client.status();
  return std::shared_ptr<sdk::HTTPRequestDispatcher>(*std::move(client));
}

template <typename Client>
absl::StatusOr<std::shared_ptr<Client>> ClientFactory::newCommandClient(
    instancemetadata::Client* metadataClient, std::string_view failureLog) {
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider = GetConfigurationProvider();
  if (!provider.ok()) return provider.status();

  instanceagent::ClientOptions clientOptions = options_.command_client;
  // The lambda lets a dispatcher failure and a Client::Create failure both reach the single
  // logging branch below.
  absl::StatusOr<std::unique_ptr<Client>> created =
      [&]() -> absl::StatusOr<std::unique_ptr<Client>> {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> dispatcher =
        serviceDispatcher(clientOptions.dispatcher);
    if (!dispatcher.ok()) return dispatcher.status();
    clientOptions.dispatcher = *std::move(dispatcher);
    return Client::Create(*std::move(provider), clientOptions);
  }();
  if (!created.ok()) {
    TLOG("{}", failureLog);
    return created.status();
  }
  std::shared_ptr<Client> client = *std::move(created);
  // The dispatcher is replaced after creation with one carrying region-specific CA roots; if
  // metadata or the certificate step fails, the original is kept.
  client->SetHTTPClient(modifyClient(metadataClient, client->HTTPClient()));
  // Without an endpoint the client keeps the host of its provider's region.
  absl::StatusOr<std::string> endpoint = CommandServiceEndpoint(metadataClient);
  // An endpoint failure here is ignored and the client is still returned with its provider's host.
  if (endpoint.ok() && !endpoint->empty()) client->SetHost(*std::move(endpoint));
  return client;
}

absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient>>
ClientFactory::NewCommandInternalClient(instancemetadata::Client* metadataClient) {
  return newCommandClient<instanceagent::ComputeInstanceAgentInternalClient>(
      metadataClient, "Could not create command-internal client");
}

absl::StatusOr<std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient>>
ClientFactory::NewCommandPollClient(instancemetadata::Client* metadataClient) {
  return newCommandClient<instanceagent::ComputeInstanceAgentPollerClient>(
      metadataClient, "Could not create command-poller client");
}

absl::StatusOr<std::shared_ptr<objectstorage::ObjectStorageClient>>
ClientFactory::NewObjectStorageClient(instancemetadata::Client* metadataClient) {
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider = GetConfigurationProvider();
  if (!provider.ok()) return provider.status();

  objectstorage::ClientOptions clientOptions = options_.object_storage;
  absl::StatusOr<std::unique_ptr<objectstorage::ObjectStorageClient>> created =
      [&]() -> absl::StatusOr<std::unique_ptr<objectstorage::ObjectStorageClient>> {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> dispatcher =
        serviceDispatcher(clientOptions.dispatcher, /*bulk=*/true);
    if (!dispatcher.ok()) return dispatcher.status();
    clientOptions.dispatcher = *std::move(dispatcher);
    return objectstorage::ObjectStorageClient::Create(*std::move(provider), clientOptions,
                                                      principalOptions());
  }();
  if (!created.ok()) {
    TLOG("could not create object storage client");
    return created.status();
  }
  std::shared_ptr<objectstorage::ObjectStorageClient> client = *std::move(created);
  client->SetHTTPClient(modifyClient(metadataClient, client->HTTPClient()));
  absl::StatusOr<std::string> endpoint = ObjectStorageEndpoint(metadataClient);
  // Here an endpoint failure fails the whole creation, even though the client is already built.
  if (!endpoint.ok()) return endpoint.status();
  if (!endpoint->empty()) client->SetHost(*std::move(endpoint));
  return client;
}

template <typename Client>
absl::StatusOr<std::shared_ptr<Client>> ClientFactory::newDeploymentClient(
    instancemetadata::Client* metadataClient, const sdk::Region& region,
    const sdk::ServiceEndpointTemplate& service, bool bulk, std::string_view failureLog) {
  absl::StatusOr<std::shared_ptr<sdk::ConfigurationProvider>> provider = GetConfigurationProvider();
  if (!provider.ok()) return provider.status();

  sdk::ServiceClientOptions clientOptions = options_.deployment;
  // Region tables default to the factory's, so endpoints resolve against the same tables as
  // StringToRegion.
  if (clientOptions.region_tables == nullptr) clientOptions.region_tables = &regionTables_;
  absl::StatusOr<std::unique_ptr<Client>> created =
      [&]() -> absl::StatusOr<std::unique_ptr<Client>> {
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> dispatcher =
        serviceDispatcher(clientOptions.dispatcher, bulk);
    if (!dispatcher.ok()) return dispatcher.status();
    clientOptions.dispatcher = *std::move(dispatcher);
    return Client::Create(*std::move(provider), clientOptions, principalOptions());
  }();
  if (!created.ok()) {
    TLOG("{}", failureLog);
    return created.status();
  }
  std::shared_ptr<Client> client = *std::move(created);
  client->SetHTTPClient(modifyClient(metadataClient, client->HTTPClient()));
  // The host comes from the caller's region, with overrides applied by service prefix.
  client->SetHost(
      sdk::ServiceEndpoint(region, service.prefix, options_.endpoint_overrides, regionTables_));
  return client;
}

absl::StatusOr<std::shared_ptr<secrets::SecretsClient>> ClientFactory::NewSecretsClient(
    instancemetadata::Client* metadataClient) {
  // Secrets use the instance's own region from metadata; the artifacts clients take a region from
  // the caller.
  absl::StatusOr<instancemetadata::InstanceMetadata> md =
      instancemetadata::GetMetadata(metadataClient);
  if (!md.ok()) return md.status();
  return newDeploymentClient<secrets::SecretsClient>(
      metadataClient, StringToRegion(md->CanonicalRegionName), sdk::kSecretsEndpoint,
      /*bulk=*/false, "could not create secrets client");
}

absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> ClientFactory::NewArtifactsClient(
    instancemetadata::Client* metadataClient, const sdk::Region& region) {
  return newDeploymentClient<genericartifact::ArtifactsClient>(
      metadataClient, region, sdk::kArtifactsEndpoint, /*bulk=*/false,
      "could not create generic artifact client");
}

absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>>
ClientFactory::NewGenericArtifactsContentClient(instancemetadata::Client* metadataClient,
                                                const sdk::Region& region) {
  return newDeploymentClient<genericartifact::GenericArtifactsContentClient>(
      metadataClient, region, sdk::kGenericArtifactsContentEndpoint, /*bulk=*/true,
      "could not create generic artifact content client");
}

std::shared_ptr<sdk::HTTPRequestDispatcher> ClientFactory::modifyClient(
    instancemetadata::Client* metadataClient,
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  absl::StatusOr<instancemetadata::InstanceMetadata> md =
      instancemetadata::GetMetadata(metadataClient);
  // Without metadata the dispatcher is returned unchanged.
  if (!md.ok()) return dispatcher;
  if (sdk::IsSpecialRegion(md->CanonicalRegionName)) {
    // Special regions go through AppendR1Certs, which does the same as AppendIMDSCerts; only the
    // failure log differs.
    absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> modified =
        AppendR1Certs(dispatcher);
    if (!modified.ok()) {
      TLOG("failed to modify client for r1 cert");
      return dispatcher;
    }
    return *std::move(modified);
  }
  absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> modified =
      AppendIMDSCerts(dispatcher);
  if (!modified.ok()) {
    TLOG("failed to load IMDS certs {}", base::ErrorText(modified.status()));
    return dispatcher;
  }
  return *std::move(modified);
}

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> ClientFactory::AppendIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  // Refetches only when the cache is empty or past its expiry; otherwise the cached PEM is used
  // without any metadata call.
  if (caCache_.Empty() || caCache_.Expired()) {
    std::string bundles;
    absl::StatusOr<instancemetadata::InstanceMetadata> md = NewMetadataClient()->Get();
    if (md.ok() && md->RegionInfo.has_value() && IsMetadataCARealm(md->RegionInfo->RealmKey)) {
      instancemetadata::ClientOptions identityOptions = options_.metadata;
      identityOptions.metadata_file.clear();
      absl::StatusOr<std::string> certs =
          instancemetadata::NewIdentityClient(identityOptions)->GetZNSRCertificates();
      if (!certs.ok()) {
        // The empty store records the time, but Empty() forces a fresh attempt on the next call.
        caCache_.Store("");
        return certs.status();
      }
      bundles = *std::move(certs);
      if (!bundles.empty()) {
        TLOG("Using Root CA via IMDS in supported realm '{}'", md->RegionInfo->RealmKey);
      }
    }
    // Stores the fetched bundle, or an empty text for another realm or a missing document; an
    // empty text makes Empty() true, so those cases fetch again on every call.
    caCache_.Store(bundles);
    // Another realm, no instance document or an incomplete identity document: the transport
    // keeps the roots it has.
    if (bundles.empty()) return dispatcher;
  }

  // Reached with a freshly fetched non-empty bundle or a cached one; a cached text with no
  // parsable certificate fails every call until the cache expires.
  std::string pem = caCache_.Pem();
  if (CountPemCertificates(pem) == 0) {
    return absl::InvalidArgumentError("failed to append ca-certs to cert pool");
  }
  // The modified client trusts only the cached roots, not the system store, and takes no proxy
  // from the environment.
  return sdk::ModifyCurlClient(dispatcher, [&pem](sdk::HttpClientOptions& http) {
    http.use_system_roots = false;
    http.ca_pems = {pem};
    http.proxy_from_environment = false;
  });
}

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> ClientFactory::AppendR1Certs(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  return AppendIMDSCerts(std::move(dispatcher));
}

// Reports the shared cache's expiry, which stays true until something is stored.
bool ClientFactory::IMDSCacheExpired() const { return caCache_.Expired(); }

}  // namespace tolvex::clients
