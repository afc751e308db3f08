/*
 * Builds the instance principal. It reads the region and certificates from the instance metadata
 * service and creates a federation client for them. The token is exposed as the key id
 * "ST$<token>", with the session key as the signing key. Configuration providers wrap the key
 * provider and may carry an AuthConfig for the delegation-token variant. Creation also points the
 * region tables at instance metadata before the key provider is built.
 */
#include "sdk/common/auth/instance_principal.h"

#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

absl::Status Wrap(const absl::Status& cause, std::string_view context) {
  return WithMessage(cause, Cat(context, Msg(cause)));
}

}  // namespace

// Each key id request goes through the federation client and may trigger a renewal.
absl::StatusOr<std::string> InstancePrincipalKeyProvider::KeyID() {
  absl::StatusOr<std::string> token = federation_client_->SecurityToken();
  if (!token.ok()) return Wrap(token.status(), "failed to get security token: ");
  return Cat("ST$", *token);
}

absl::StatusOr<RSAPrivateKey> InstancePrincipalKeyProvider::PrivateRSAKey() {
  absl::StatusOr<RSAPrivateKey> key = federation_client_->PrivateKey();
  if (!key.ok()) return Wrap(key.status(), "failed to get private key: ");
  return key;
}

// Token and key come from one locked read, so the key always matches the token. Separate KeyID and
// PrivateRSAKey calls could straddle a renewal. A token failure is also reported as "failed to get
// private key".
absl::StatusOr<SigningKey> InstancePrincipalKeyProvider::CurrentSigningKey() {
  absl::StatusOr<TokenAndSessionKey> current = federation_client_->SecurityTokenAndPrivateKey();
  if (!current.ok()) return Wrap(current.status(), "failed to get private key: ");
  return SigningKey{Cat("ST$", current->token), std::move(current->session_key)};
}

// Order: transport plus modifiers, then the region through v2 or v1, then a single leaf refresh.
// The tenancy must be known before the federation client can be created.
absl::StatusOr<std::shared_ptr<InstancePrincipalKeyProvider>> NewInstancePrincipalKeyProvider(
    const InstancePrincipalOptions& options) {
  std::shared_ptr<const AuthLog> log = options.log ? options.log : SdkAuthLog();
  RegionTables& tables = options.region_tables ? *options.region_tables : RegionTables::Default();

  std::shared_ptr<HTTPRequestDispatcher> dispatcher = options.metadata_dispatcher;
  if (!dispatcher) {
    absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> made =
        NewMetadataDispatcher(options.metadata_timeout);
    if (!made.ok()) return made.status();
    dispatcher = *std::move(made);
  }
  absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> modified =
      ApplyModifiers(std::move(dispatcher), options.modifiers, *log);
  if (!modified.ok()) return modified.status();
  dispatcher = *std::move(modified);

  // The addresses start at the v2 base for every creation, and a 404 of the v2 region address
  // moves all four to v1. They belong to this creation alone, so creations running at the same
  // time never mix v1 and v2 addresses, and none waits for another's metadata reads.
  MetadataUrls urls = MetadataUrlsFor(options.metadata_address, "v2");
  MetadataGetResult got = MetadataHttpGet(*dispatcher, urls.region, *log);
  // Only a 404 switches to v1; a 500 on v2, for example, fails creation directly.
  if (!got.body.ok() && got.status_code == 404) {
    urls = MetadataUrlsFor(options.metadata_address, "v1");
    ZAUTH_INFO(*log, "Falling back to {} to try again...\n", urls.base);
    got = MetadataHttpGet(*dispatcher, urls.region, *log);
  }
  if (!got.body.ok()) {
    absl::Status err =
        Wrap(got.body.status(), Cat("failed to get the region name from ", urls.region, ": "));
    ZAUTH_INFO(*log, "{}", Msg(err));
    return err;
  }
  sdk::Region region = tables.StringToRegion(*got.body);

  auto leaf = std::make_shared<UrlBasedX509CertificateRetriever>(urls.leaf_cert, urls.leaf_key,
                                                                 dispatcher, log);
  // The intermediate has no key address, only a certificate.
  auto intermediate =
      std::make_shared<UrlBasedX509CertificateRetriever>(urls.intermediate, "", dispatcher, log);

  if (absl::Status s = leaf->Refresh(); !s.ok()) {
    return Wrap(s, "failed to refresh the leaf certificate: ");
  }
  std::string tenancy_id =
      TenancyIdFromCertificate(leaf->Certificate().value_or(X509Certificate()));

  absl::StatusOr<std::shared_ptr<X509FederationClient>> federation =
      X509FederationClient::Create(region, tenancy_id, leaf, {intermediate}, options);
  if (!federation.ok()) return Wrap(federation.status(), "failed to create federation client: ");
  return std::make_shared<InstancePrincipalKeyProvider>(std::move(region), *std::move(federation),
                                                        std::move(tenancy_id));
}

InstancePrincipalConfigurationProvider::InstancePrincipalConfigurationProvider(
    std::shared_ptr<InstancePrincipalKeyProvider> key_provider, std::optional<sdk::Region> region,
    std::shared_ptr<const AuthLog> log, std::optional<AuthConfig> auth_config)
    : key_provider_(std::move(key_provider)),
      region_(std::move(region)),
      log_(log ? std::move(log) : SdkAuthLog()),
      auth_config_(std::move(auth_config)) {}

// Only the delegation-token variant is created with a config; the plain instance principal reports
// Unimplemented.
absl::StatusOr<AuthConfig> InstancePrincipalConfigurationProvider::AuthType() {
  if (auth_config_) return *auth_config_;
  return absl::UnimplementedError("unsupported, keep the interface");
}

// A region given at creation wins. Otherwise the federation client's region is returned and logged
// at debug level.
absl::StatusOr<std::string> InstancePrincipalConfigurationProvider::Region() {
  if (region_) return region_->str();
  const std::string& region = key_provider_->RegionForFederationClient().str();
  ZAUTH_DEBUG(*log_,
              "Region in instance principal configuration provider is nil. Returning federation "
              "clients region: {}",
              region);
  return region;
}

// Installs a region info fetcher over the metadata address and transport, and enables instance
// metadata lookup on the tables. Both happen before the key provider is built and stay in place
// even when creation fails.
absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>>
CreateInstancePrincipalConfigurationProvider(std::string_view region,
                                             const InstancePrincipalOptions& options,
                                             std::optional<AuthConfig> auth_config) {
  std::shared_ptr<const AuthLog> log = options.log ? options.log : SdkAuthLog();
  RegionTables& tables = options.region_tables ? *options.region_tables : RegionTables::Default();
  ZAUTH_DEBUG(*log, "Set visitIMDS 'true' to enable IMDS Lookup.");
  tables.SetRegionInfoFetcher(
      NewRegionInfoFetcher(options.metadata_address, options.metadata_dispatcher));
  tables.EnableInstanceMetadataLookup();

  absl::StatusOr<std::shared_ptr<InstancePrincipalKeyProvider>> key_provider =
      NewInstancePrincipalKeyProvider(options);
  if (!key_provider.ok()) {
    return Wrap(key_provider.status(),
                "failed to create a new key provider for instance principal: ");
  }
  std::optional<sdk::Region> own_region;
  // An empty region means none, so Region() later defers to the federation client.
  if (!region.empty()) own_region = sdk::Region(std::string(region));
  return std::make_shared<InstancePrincipalConfigurationProvider>(
      *std::move(key_provider), std::move(own_region), std::move(log), std::move(auth_config));
}

absl::StatusOr<std::shared_ptr<ConfigurationProvider>> NewInstancePrincipalConfigurationProvider(
    std::string_view region, InstancePrincipalOptions options) {
  absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>> provider =
      CreateInstancePrincipalConfigurationProvider(region, options);
  if (!provider.ok()) return provider.status();
  return std::shared_ptr<ConfigurationProvider>(*std::move(provider));
}

absl::StatusOr<std::shared_ptr<ConfigurationProvider>>
NewInstancePrincipalDelegationTokenConfigurationProvider(std::string delegation_token,
                                                         std::string_view region,
                                                         InstancePrincipalOptions options) {
  AuthConfig config;
  config.AuthType = std::string(kInstancePrincipalDelegationToken);
  // Marked as not coming from a file, so GetGenericConfigurationProvider hands this provider back
  // unchanged instead of building another one.
  config.IsFromConfigFile = false;
  config.OboToken = std::move(delegation_token);
  absl::StatusOr<std::shared_ptr<InstancePrincipalConfigurationProvider>> provider =
      CreateInstancePrincipalConfigurationProvider(region, options, std::move(config));
  if (!provider.ok()) return provider.status();
  return std::shared_ptr<ConfigurationProvider>(*std::move(provider));
}

}  // namespace tolvex::sdk::auth
