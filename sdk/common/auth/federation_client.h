// The federation client: trades the instance's leaf certificate (with its intermediate) and a
// fresh session public key for a security token, and keeps that token valid. Its lock is held
// for the token check and through a whole renewal, so every signing that needs the token waits
// for a renewal in progress.
//
// How a renewal retries is a TokenRenewer: the cloud SDK's copy (SdkTokenRenewer) prepares
// once and sends the call up to 5 times; the agent's copy (agent/zri/auth) makes up to 8
// attempts with a back-off between them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "sdk/common/auth/auth_log.h"
#include "sdk/common/auth/metadata.h"
#include "sdk/common/auth/retriever.h"
#include "sdk/common/auth/session_key.h"
#include "sdk/common/auth/token.h"
#include "sdk/common/client.h"
#include "sdk/common/fields.h"
#include "sdk/common/region/region.h"
#include "sdk/common/retry.h"

namespace tolvex::sdk::auth {

// The variable whose value, when set (even empty), is the federation host.
inline constexpr std::string_view kAuthClientRegionUrlEnvVar = "ZRI_SDK_AUTH_CLIENT_REGION_URL";
// The federation call: POST to the base path with an empty operation path.
inline constexpr std::string_view kFederationBasePath = "v1/x509";
// The key id separator of the federation call.
inline constexpr std::string_view kFederationKeyIdSeparator = "/fed-x509/";
// The transport time-out of the federation client.
inline constexpr std::chrono::seconds kFederationTimeout{60};

// ---------------------------------------------------------------------------------------------
// Wire records

// The federation request body. Members leave sorted by name.
struct X509FederationDetails {
  std::string Certificate;  // leaf PEM without armour and line feeds
  std::optional<std::vector<std::string>> IntermediateCertificates;
  std::string PublicKey;  // session public key PEM without armour and line feeds
  static const FieldTable& Fields();
};

struct X509FederationRequest {
  X509FederationDetails Details;
  static const FieldTable& Fields();
};

struct FederationToken {
  std::string Token;
  static const FieldTable& Fields();
};

struct X509FederationResponse : ZRIResponse {
  FederationToken Token;
  static const FieldTable& Fields();
};

class TokenRenewer;

// Settings and collaborators of the instance principal (shared by the key provider and its
// federation client). Everything has a default.
struct InstancePrincipalOptions {
  // Installation settings.
  std::string metadata_address = std::string(kDefaultMetadataAddress);
  // "auth" replaces the region-derived federation host (the environment variable still wins).
  EndpointOverrides endpoint_overrides;
  // Extra trust anchors of the federation transport.
  std::vector<std::string> trusted_ca_files;

  // Applied in order to the metadata transport and to the federation transport.
  std::vector<DispatcherModifier> modifiers;
  // Transports; null: NewMetadataDispatcher(metadata_timeout) and
  // NewFederationDispatcher(trusted_ca_files). A given metadata transport also serves the
  // region tables' regionInfo lookups.
  std::shared_ptr<HTTPRequestDispatcher> metadata_dispatcher;
  std::shared_ptr<HTTPRequestDispatcher> federation_dispatcher;
  // Limit of one identity read by the default metadata transport.
  base::Duration metadata_timeout = kMetadataTimeout;

  // How a token is renewed; null: the copy's own renewal (SdkTokenRenewer here).
  std::shared_ptr<TokenRenewer> renewer;
  // Waits between federation calls or attempts: the runtime's sleeper. Required by the
  // renewals made here (without one a due wait fails the renewal).
  std::shared_ptr<base::Sleeper> sleeper;
  // Back-off jitter of the agent's renewal; null: the SDK's process-wide generator.
  base::Random* random = nullptr;
  // Reads ZRI_SDK_AUTH_CLIENT_REGION_URL; null: the process environment.
  EnvLookup getenv;
  // When set, the federation host, over the variable and the "auth" override: how the agent
  // hands over the special region's host without writing the environment under running threads.
  std::optional<std::string> auth_host;
  // null: RegionTables::Default().
  RegionTables* region_tables = nullptr;
  // Token validity, log times and the Date header of the federation call; null: real clock.
  base::Clock* clock = nullptr;
  // Info and debug lines; null: the SDK log.
  std::shared_ptr<const AuthLog> log;
  // The federation client's request log; null: the process-wide SDK log.
  std::shared_ptr<const SdkLogger> sdk_logger;
  int session_key_size = kSessionKeySize;
};

// ---------------------------------------------------------------------------------------------
// Renewal

// The pieces of one renewal attempt, offered to a TokenRenewer by the federation client while
// it holds its lock.
class FederationRenewalSteps {
 public:
  virtual ~FederationRenewalSteps() = default;
  // A new session key ("failed to refresh session key: %s"), the leaf certificate and key
  // ("failed to refresh leaf certificate: %s"), the tenancy check ("unexpected update of
  // tenancy ZRID in the leaf certificate. Previous tenancy: %s, Updated: %s"), the
  // intermediates ("failed to refresh intermediate certificate: %s"), then the info line
  // "Renewing security token at: %v\n".
  virtual absl::Status PrepareAttempt() = 0;
  // The federation request from the current certificates and session key ("failed to make
  // http request: %s").
  virtual absl::StatusOr<HttpRequest> MakeRequest() = 0;
  // Signs with the leaf key and sends, without deadline.
  virtual CallResult Send(HttpRequest request) = 0;
  // Decodes an answer ("failed to unmarshal the response: %s") and parses its token ("failed
  // to get security token: %s"). Does not close the body.
  virtual absl::StatusOr<std::shared_ptr<const PrincipalToken>> DecodeToken(
      HttpResponse& response) = 0;
  virtual const AuthLog& log() const = 0;
};

class TokenRenewer {
 public:
  virtual ~TokenRenewer() = default;
  // One renewal. The error is what the federation client wraps in "failed to renew security
  // token: %s". Every response body is closed on every path.
  virtual absl::StatusOr<std::shared_ptr<const PrincipalToken>> Renew(
      FederationRenewalSteps& steps) = 0;
};

// The cloud SDK's renewal: one preparation, then up to 5 calls with a 250-microsecond sleep
// after each call error ("failed to call: %s" when all fail); the answer is decoded whatever
// its status.
class SdkTokenRenewer final : public TokenRenewer {
 public:
  static constexpr int kMaxCalls = 5;
  static constexpr std::chrono::microseconds kCallRetryDelay{250};

  // `sleeper`: the runtime's (required; without one a due wait fails the renewal).
  explicit SdkTokenRenewer(std::shared_ptr<base::Sleeper> sleeper);
  absl::StatusOr<std::shared_ptr<const PrincipalToken>> Renew(
      FederationRenewalSteps& steps) override;

 private:
  const std::shared_ptr<base::Sleeper> sleeper_;
};

// ---------------------------------------------------------------------------------------------
// Federation client

// A security token with the session key it was issued for.
struct TokenAndSessionKey {
  std::string token;
  RSAPrivateKey session_key;
};

class FederationClient {
 public:
  virtual ~FederationClient() = default;
  // Each renews the token first when there is none or it is not valid ("failed to renew
  // security token: %s").
  virtual absl::StatusOr<nlohmann::json> GetClaim(std::string_view name) = 0;
  virtual absl::StatusOr<RSAPrivateKey> PrivateKey() = 0;
  virtual absl::StatusOr<std::string> SecurityToken() = 0;
  // The token and its session key from one state, with at most one validity check and
  // renewal: what a signature needs, since a renewal between PrivateKey() and SecurityToken()
  // would pair a key with another key's token.
  virtual absl::StatusOr<TokenAndSessionKey> SecurityTokenAndPrivateKey() = 0;
};

class X509FederationClient final : public FederationClient, private FederationRenewalSteps {
 public:
  // A client without token and without session key. The auth client signs with the leaf key
  // under "<tenancy>/fed-x509/<fingerprint>" over "date" and "(request-target)" (plus the body
  // headers); its host is options.auth_host when set, else ZRI_SDK_AUTH_CLIENT_REGION_URL when
  // set, else the "auth" override, else region.Endpoint("auth"); its transport passes through the
  // modifiers ("failed to modify client: %s").
  static absl::StatusOr<std::shared_ptr<X509FederationClient>> Create(
      Region region, std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
      std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
      const InstancePrincipalOptions& options);

  absl::StatusOr<nlohmann::json> GetClaim(std::string_view name) override;
  absl::StatusOr<RSAPrivateKey> PrivateKey() override;
  absl::StatusOr<std::string> SecurityToken() override;
  absl::StatusOr<TokenAndSessionKey> SecurityTokenAndPrivateKey() override;

  const Region& region() const { return region_; }
  const std::string& tenancy_id() const { return tenancy_id_; }
  // The federation service's endpoint as the auth client calls it.
  std::string Endpoint() const { return auth_client_.Endpoint(); }

 private:
  X509FederationClient(Region region, std::string tenancy_id,
                       std::shared_ptr<X509CertificateRetriever> leaf,
                       std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
                       std::shared_ptr<TokenRenewer> renewer, base::Clock& clock,
                       std::shared_ptr<const AuthLog> log, int session_key_size);

  // FederationRenewalSteps
  absl::Status PrepareAttempt() override;
  absl::StatusOr<HttpRequest> MakeRequest() override;
  CallResult Send(HttpRequest request) override;
  absl::StatusOr<std::shared_ptr<const PrincipalToken>> DecodeToken(
      HttpResponse& response) override;
  const AuthLog& log() const override { return *log_; }

  absl::Status RenewIfNeededLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const Region region_;
  const std::string tenancy_id_;
  const std::shared_ptr<SessionKeySupplier> session_key_supplier_;
  const std::shared_ptr<X509CertificateRetriever> leaf_;
  const std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates_;
  const std::shared_ptr<TokenRenewer> renewer_;
  base::Clock& clock_;
  const std::shared_ptr<const AuthLog> log_;
  BaseClient auth_client_;  // set once in Create, then only read

  std::mutex mu_;  // held for token checks and whole renewals
  std::shared_ptr<const PrincipalToken> token_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tolvex::sdk::auth
