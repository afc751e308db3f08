/*
 * Trades the instance's leaf certificate, any intermediate certificates and a session public key
 * for a security token, and keeps that token fresh behind one mutex. Create resolves the options,
 * then builds a signing client whose key provider reads the leaf retriever directly, so signing
 * the federation call never needs the client's lock. Each public getter takes mu_ and renews
 * through the TokenRenewer when the token is absent or invalid. The renewer then drives
 * PrepareAttempt, MakeRequest, Send and DecodeToken on this same object while the lock is still
 * held. SdkTokenRenewer is the default renewer: it prepares once, then makes a bounded number of
 * calls with a short sleep after each failure.
 */
#include "sdk/common/auth/federation_client.h"

#include "sdk/common/marshal.h"
#include "sdk/common/signer.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

// The key provider of the federation call itself: the leaf certificate's key under the
// federation key id. It never takes the federation client's lock, which is held while the
// call is signed.
class FederationSigningKey final : public KeyProvider {
 public:
  FederationSigningKey(std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf)
      : tenancy_id_(std::move(tenancy_id)), leaf_(std::move(leaf)) {}

  // Builds "<tenancy>/fed-x509/<fingerprint>" from the leaf's current certificate on each call, so
  // a refreshed leaf changes the key id. A certificate that is absent or tests false fails
  // instead.
  absl::StatusOr<std::string> KeyID() override {
    std::optional<X509Certificate> cert = leaf_->Certificate();
    if (!cert || !*cert) {
      return absl::FailedPreconditionError(
          "can not read leaf certificate. Likely an error in the metadata service");
    }
    return Cat(tenancy_id_, kFederationKeyIdSeparator, cert->Fingerprint());
  }

  // Reads the leaf's key on every signing rather than caching it, so the key follows the latest
  // refresh of the leaf.
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override {
    std::optional<RSAPrivateKey> key = leaf_->PrivateKey();
    if (!key || !*key) {
      return absl::FailedPreconditionError(
          "can not read private key from leaf certificate. Likely an error in the metadata "
          "service");
    }
    return *key;
  }

 private:
  const std::string tenancy_id_;
  const std::shared_ptr<X509CertificateRetriever> leaf_;
};

// Prefixes the cause's message with `context` through WithMessage: a cause "x" wrapped with
// "failed to call: " reads "failed to call: x".
absl::Status Wrap(const absl::Status& cause, std::string_view context) {
  return WithMessage(cause, Cat(context, Msg(cause)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wire records

const FieldTable& X509FederationDetails::Fields() {
  // Built once on first use. Certificate and publicKey are mandatory; intermediateCertificates is
  // not, which matches the optional member that MakeRequest leaves unset when there are no
  // intermediates.
  static const FieldTable table = {
      ZFIELD(X509FederationDetails, Certificate, .json = "certificate", .mandatory = "true"),
      ZFIELD(X509FederationDetails, IntermediateCertificates, .json = "intermediateCertificates",
             .mandatory = "false"),
      ZFIELD(X509FederationDetails, PublicKey, .json = "publicKey", .mandatory = "true"),
  };
  return table;
}

const FieldTable& X509FederationRequest::Fields() {
  static const FieldTable table = {
      ZFIELD(X509FederationRequest, Details, .contributesTo = "body"),
  };
  return table;
}

const FieldTable& FederationToken::Fields() {
  static const FieldTable table = {
      ZFIELD(FederationToken, Token, .json = "token", .mandatory = "true"),
  };
  return table;
}

const FieldTable& X509FederationResponse::Fields() {
  // The token object is read from the response body.
  static const FieldTable table = {
      ZFIELD(X509FederationResponse, Token, .presentIn = "body"),
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// SDK renewal

SdkTokenRenewer::SdkTokenRenewer(std::shared_ptr<base::Sleeper> sleeper)
    : sleeper_(std::move(sleeper)) {}

// Prepares once, then rebuilds and sends the request up to kMaxCalls times. An error while
// building a request ends the renewal at once; a call error instead closes any body, sleeps
// kCallRetryDelay and tries again. For example, four failures followed by a success make five
// sends and four sleeps.
absl::StatusOr<std::shared_ptr<const PrincipalToken>> SdkTokenRenewer::Renew(
    FederationRenewalSteps& steps) {
  // Preparation runs once per renewal, so every call in this loop sends the same session key and
  // certificates.
  if (absl::Status s = steps.PrepareAttempt(); !s.ok()) return s;
  CallResult result;
  for (int call = 0; call < kMaxCalls; ++call) {
    // The request is rebuilt for each call because Send takes it by value and the previous one was
    // moved away.
    absl::StatusOr<HttpRequest> request = steps.MakeRequest();
    if (!request.ok()) return request.status();
    result = steps.Send(*std::move(request));
    if (result.error.ok()) break;
    // A failed call may still carry a response, and its body is closed before the next try.
    if (result.response) CloseBodyIfValid(&*result.response);
    // Checked only when a wait is due, so a renewal whose first call succeeds needs no sleeper.
    if (!sleeper_) return absl::FailedPreconditionError("no sleeper for the renewal waits");
    sleeper_->Sleep(kCallRetryDelay);
  }
  // Every call failed; only the last call's error is reported.
  if (!result.error.ok()) return Wrap(result.error, "failed to call: ");
  // Decoded whatever the HTTP status. The body is closed after decoding on both success and
  // failure.
  absl::StatusOr<std::shared_ptr<const PrincipalToken>> token = steps.DecodeToken(*result.response);
  CloseBodyIfValid(&*result.response);
  return token;
}

// ---------------------------------------------------------------------------------------------
// Federation client

X509FederationClient::X509FederationClient(
    Region region, std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    std::shared_ptr<TokenRenewer> renewer, base::Clock& clock, std::shared_ptr<const AuthLog> log,
    int session_key_size)
    : region_(std::move(region)),
      tenancy_id_(std::move(tenancy_id)),
      session_key_supplier_(std::make_shared<InMemorySessionKeySupplier>(session_key_size, log)),
      leaf_(std::move(leaf)),
      intermediates_(std::move(intermediates)),
      renewer_(std::move(renewer)),
      clock_(clock),
      log_(std::move(log)) {}

// Defaults each option, then constructs the client before the signing client, because the signing
// key needs the client's tenancy and leaf. auth_client_ is assigned last, before the client is
// returned to any caller.
absl::StatusOr<std::shared_ptr<X509FederationClient>> X509FederationClient::Create(
    Region region, std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    const InstancePrincipalOptions& options) {
  std::shared_ptr<const AuthLog> log = options.log ? options.log : SdkAuthLog();
  // The client keeps this as a reference, so a supplied clock must outlive the client.
  base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  std::shared_ptr<TokenRenewer> renewer =
      options.renewer ? options.renewer : std::make_shared<SdkTokenRenewer>(options.sleeper);

  // A supplied federation transport skips NewFederationDispatcher, so trusted_ca_files then has no
  // effect.
  std::shared_ptr<HTTPRequestDispatcher> dispatcher = options.federation_dispatcher;
  if (!dispatcher) {
    absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> made =
        NewFederationDispatcher(options.trusted_ca_files);
    if (!made.ok()) return made.status();
    dispatcher = *std::move(made);
  }
  absl::StatusOr<std::shared_ptr<HTTPRequestDispatcher>> modified =
      ApplyModifiers(std::move(dispatcher), options.modifiers, *log);
  if (!modified.ok()) return modified.status();

  std::shared_ptr<X509FederationClient> client(new X509FederationClient(
      std::move(region), std::move(tenancy_id), std::move(leaf), std::move(intermediates),
      std::move(renewer), clock, log, options.session_key_size));

  // Holds the leaf retriever, not the client, so signing inside a renewal never touches mu_.
  auto signing_key = std::make_shared<FederationSigningKey>(client->tenancy_id_, client->leaf_);
  BaseClient auth =
      NewBaseClient(RequestSigner(signing_key, {"date", "(request-target)"}, DefaultBodyHeaders()),
                    *std::move(modified));
  const EnvLookup& getenv = options.getenv ? options.getenv : EnvLookup(ProcessEnv);
  // Host precedence is auth_host, then the environment variable, then the region endpoint with
  // overrides. For example, with auth_host unset and the variable set, the variable beats any
  // "auth" override.
  if (options.auth_host) {
    auth.Host = *options.auth_host;
  } else if (std::optional<std::string> host = getenv(std::string(kAuthClientRegionUrlEnvVar))) {
    auth.Host = *host;
  } else {
    const RegionTables& tables =
        options.region_tables ? *options.region_tables : RegionTables::Default();
    auth.Host =
        ServiceEndpoint(client->region_, kAuthServicePrefix, options.endpoint_overrides, tables);
  }
  auth.BasePath = std::string(kFederationBasePath);
  auth.Clock = &clock;
  auth.Logger = options.sdk_logger;
  // The answer carries the security token; bodies stay out of the SDK log.
  auth.SensitiveBodies = true;
  client->auth_client_ = std::move(auth);
  return client;
}

// Requires mu_. A valid token returns at once. token_ is replaced only on success, so a failed
// renewal leaves the previous token in place for the next check.
absl::Status X509FederationClient::RenewIfNeededLocked() {
  if (token_ && token_->Valid(clock_, log_.get())) return absl::OkStatus();
  absl::StatusOr<std::shared_ptr<const PrincipalToken>> token = renewer_->Renew(*this);
  if (!token.ok()) return Wrap(token.status(), "failed to renew security token: ");
  token_ = *std::move(token);
  ZAUTH_INFO(*log_, "Security token renewed at: {}\n", FormatTimeOfDay(clock_.Now()));
  return absl::OkStatus();
}

absl::StatusOr<nlohmann::json> X509FederationClient::GetClaim(std::string_view name) {
  std::lock_guard lock(mu_);
  if (absl::Status s = RenewIfNeededLocked(); !s.ok()) return s;
  return token_->GetClaim(name);
}

absl::StatusOr<RSAPrivateKey> X509FederationClient::PrivateKey() {
  std::lock_guard lock(mu_);
  if (absl::Status s = RenewIfNeededLocked(); !s.ok()) return s;
  // The lock is still held while this return is evaluated, so no renewal can swap the session key
  // between the check and the read.
  return session_key_supplier_->PrivateKey();
}

absl::StatusOr<std::string> X509FederationClient::SecurityToken() {
  std::lock_guard lock(mu_);
  if (absl::Status s = RenewIfNeededLocked(); !s.ok()) return s;
  return token_->String();
}

absl::StatusOr<TokenAndSessionKey> X509FederationClient::SecurityTokenAndPrivateKey() {
  std::lock_guard lock(mu_);
  if (absl::Status s = RenewIfNeededLocked(); !s.ok()) return s;
  // Token and key are read within one lock hold, so they come from the same state.
  return TokenAndSessionKey{token_->String(), session_key_supplier_->PrivateKey()};
}

// The session key is refreshed first, then the leaf. The tenancy read from the refreshed leaf must
// equal the one fixed at creation; otherwise the attempt fails before any intermediate is fetched.
absl::Status X509FederationClient::PrepareAttempt() {
  if (absl::Status s = session_key_supplier_->Refresh(); !s.ok()) {
    return Wrap(s, "failed to refresh session key: ");
  }
  if (absl::Status s = leaf_->Refresh(); !s.ok()) {
    return Wrap(s, "failed to refresh leaf certificate: ");
  }
  std::optional<X509Certificate> cert = leaf_->Certificate();
  // A missing certificate is compared as an empty tenancy string.
  std::string updated = cert ? TenancyIdFromCertificate(*cert) : std::string();
  if (updated != tenancy_id_) {
    return absl::FailedPreconditionError(
        Cat("unexpected update of tenancy ZRID in the leaf certificate. Previous tenancy: ",
            tenancy_id_, ", Updated: ", updated));
  }
  for (const std::shared_ptr<X509CertificateRetriever>& intermediate : intermediates_) {
    if (absl::Status s = intermediate->Refresh(); !s.ok()) {
      return Wrap(s, "failed to refresh intermediate certificate: ");
    }
  }
  ZAUTH_INFO(*log_, "Renewing security token at: {}\n", FormatTimeOfDay(clock_.Now()));
  return absl::OkStatus();
}

absl::StatusOr<HttpRequest> X509FederationClient::MakeRequest() {
  X509FederationRequest record;
  // A PEM that cannot be read becomes an empty string here rather than an error.
  record.Details.Certificate = RemovePemArmour(leaf_->CertificatePemRaw().value_or(""));
  std::vector<std::string> intermediates;
  for (const std::shared_ptr<X509CertificateRetriever>& intermediate : intermediates_) {
    intermediates.push_back(RemovePemArmour(intermediate->CertificatePemRaw().value_or("")));
  }
  // Left unset when the client has no intermediates, so the optional field is omitted.
  if (!intermediates.empty()) record.Details.IntermediateCertificates = std::move(intermediates);
  record.Details.PublicKey = RemovePemArmour(session_key_supplier_->PublicKeyPemRaw());

  HttpRequest request;
  // POST with an empty operation path, so the call targets the base path; the Date header is taken
  // from clock_.
  absl::Status s = MakeDefaultHTTPRequestWithTaggedStruct("POST", "", record, &request, clock_,
                                                          auth_client_.log());
  if (!s.ok()) return Wrap(s, "failed to make http request: ");
  return request;
}

CallResult X509FederationClient::Send(HttpRequest request) {
  // A background context carries no deadline of its own.
  return auth_client_.Call(base::Context::Background(clock_), std::move(request));
}

absl::StatusOr<std::shared_ptr<const PrincipalToken>> X509FederationClient::DecodeToken(
    HttpResponse& response) {
  X509FederationResponse decoded;
  if (absl::Status s = UnmarshalResponse(response, &decoded, auth_client_.log()); !s.ok()) {
    return Wrap(s, "failed to unmarshal the response: ");
  }
  absl::StatusOr<std::shared_ptr<const PrincipalToken>> token =
      NewPrincipalToken(decoded.Token.Token, clock_.MonoNow());
  if (!token.ok()) return Wrap(token.status(), "failed to get security token: ");
  return token;
}

}  // namespace tolvex::sdk::auth
