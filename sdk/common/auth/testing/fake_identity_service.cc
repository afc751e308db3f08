/*
 * Fakes the instance metadata service and the federation service behind two FakeTransports, whose
 * handlers the constructor binds to ServeMetadata and ServeFederation. Test code changes what is
 * served through the setters while the handlers read that state, and every such access holds mu_.
 * ServeMetadata checks the overrides first, then the host, version prefix and method, then the v2
 * switch and the Bearer header, and only then maps the path to a response. ServeFederation checks
 * the request, builds a JWT stamped from the fake clock, and records each token with its public
 * key so that issued() can list them in order.
 */
#include "sdk/common/auth/testing/fake_identity_service.h"

#include <nlohmann/json.hpp>

namespace tolvex::sdk::auth::fakes {

FakeIdentityService::FakeIdentityService(base::Clock& clock)
    : clock_(clock),
      metadata_(std::make_shared<FakeTransport>()),
      federation_(std::make_shared<FakeTransport>()),
      leaf_(TestPki::Shared().IssueLeaf(std::string(kFakeTenancy))) {
  // Both lambdas capture this, so the service must outlive any request sent through either
  // transport, including copies of the shared pointers handed out by metadata() and federation().
  metadata_->SetHandler([this](HttpRequest& request) { return ServeMetadata(request); });
  federation_->SetHandler([this](HttpRequest& request) { return ServeFederation(request); });
}

void FakeIdentityService::SetRegion(std::string region) {
  std::lock_guard lock(mu_);
  region_ = std::move(region);
}

void FakeIdentityService::SetLeaf(TestLeaf leaf) {
  std::lock_guard lock(mu_);
  leaf_ = std::move(leaf);
}

void FakeIdentityService::SetV2NotFound(bool on) {
  std::lock_guard lock(mu_);
  v2_not_found_ = on;
}

void FakeIdentityService::OverrideMetadata(std::string path_suffix, int status, std::string body) {
  std::lock_guard lock(mu_);
  // A second call with the same suffix replaces the earlier answer.
  overrides_[std::move(path_suffix)] = {status, std::move(body)};
}

void FakeIdentityService::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  token_lifetime_ = lifetime;
}

void FakeIdentityService::SetTokensWithoutExpiry(bool on) {
  std::lock_guard lock(mu_);
  without_expiry_ = on;
}

const TestLeaf& FakeIdentityService::leaf() const {
  std::lock_guard lock(mu_);
  return leaf_;
}

std::vector<FakeIdentityService::Issued> FakeIdentityService::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

absl::StatusOr<HttpResponse> FakeIdentityService::ServeMetadata(HttpRequest& request) {
  std::lock_guard lock(mu_);
  const std::string& path = request.url.path;
  // Overrides are checked before the host, method, version and Bearer checks, so they answer even
  // requests those checks would reject. The map iterates in key order, so when two suffixes match,
  // the smaller key wins: for "/zvk/v2/instance/region", "/instance/region" is chosen over
  // "/region".
  for (const auto& [suffix, answer] : overrides_) {
    if (path.ends_with(suffix)) return FakeTransport::Response(answer.first, answer.second);
  }
  bool v2 = path.starts_with("/zvk/v2/");
  bool v1 = path.starts_with("/zvk/v1/");
  // A wrong host, a path under neither "/zvk/v1/" nor "/zvk/v2/", or any method other than GET all
  // give the same 404.
  if (request.url.host != kFakeMetadataAddress || (!v1 && !v2) || request.method != "GET") {
    return FakeTransport::Response(404, "Not Found");
  }
  // Answers every v2 path with 404 while v1 keeps working, so a client that falls back from v2 to
  // v1 can be tested.
  if (v2 && v2_not_found_) return FakeTransport::Response(404, "Not Found");
  // The header must match this exact value; a missing or different value gives 401, after the 404
  // cases above.
  if (request.header.Get("Authorization") != "Bearer Zembra") {
    return FakeTransport::Response(401, "missing Bearer header");
  }
  // "/zvk/v1" and "/zvk/v2" are both 7 characters long, so "/zvk/v1/instance/region" leaves
  // "/instance/region" for either version.
  std::string rest = path.substr(7);
  if (rest == "/instance/region") return FakeTransport::Response(200, region_);
  if (rest == "/identity/cert.pem") return FakeTransport::Response(200, leaf_.cert_pem);
  if (rest == "/identity/key.pem") return FakeTransport::Response(200, leaf_.key_pem);
  if (rest == "/identity/intermediate.pem") {
    return FakeTransport::Response(200, TestPki::Shared().intermediate_pem());
  }
  return FakeTransport::Response(404, "Not Found");
}

absl::StatusOr<HttpResponse> FakeIdentityService::ServeFederation(HttpRequest& request) {
  // The fake transport has read the body out already; read it anew.
  std::string body;
  // Without get_body the body stays empty, and the JSON check below turns that into a 400.
  if (request.get_body) {
    absl::StatusOr<std::shared_ptr<BodyReader>> reader = request.get_body();
    if (!reader.ok()) return reader.status();
    absl::StatusOr<std::string> read = ReadAll(**reader);
    if (!read.ok()) return read.status();
    body = *std::move(read);
  }
  // With exceptions off, text that cannot be parsed yields a discarded value, which is not an
  // object, so bad JSON takes the 400 path instead of throwing.
  nlohmann::json details = nlohmann::json::parse(body, nullptr, false);
  if (request.method != "POST" || request.url.path != "/v1/x509" || !details.is_object() ||
      !details.contains("publicKey")) {
    nlohmann::json error = {{"code", "InvalidParameter"},
                            {"message", request.method + " " + request.url.path + " " + body}};
    return FakeTransport::Response(400, error.dump());
  }
  // The lock is taken only after the body has been read and checked, so a slow body read never
  // holds mu_.
  std::lock_guard lock(mu_);
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  nlohmann::json claims = {{"sub", "zrid1.instance.zr1.tac.test"},
                           {"tenant", kFakeTenancy},
                           {"jti", ++serial_},
                           {"iat", now},
                           {"exp", now + token_lifetime_.count()}};
  if (without_expiry_) claims.erase("exp");
  std::string token = MakeJwt(claims.dump());
  // publicKey must be a JSON string here, or get<std::string> throws a nlohmann type error.
  issued_.push_back({token, details["publicKey"].get<std::string>()});
  return FakeTransport::Response(200, nlohmann::json({{"token", token}}).dump(),
                                 {{"Content-Type", "application/json"}});
}

std::unique_ptr<RegionTables> HermeticRegionTables() {
  RegionTables::Options options;
  // No environment variable is ever visible to the tables.
  options.getenv = [](const std::string&) { return std::optional<std::string>(); };
  options.home_directory = [] { return std::string("/nonexistent-home-for-tests"); };
  options.debug_log = [](std::string_view) {};
  return std::make_unique<RegionTables>(std::move(options));
}

InstancePrincipalOptions FakeServiceOptions(FakeIdentityService& service, base::Clock& clock,
                                            RegionTables& tables,
                                            std::shared_ptr<base::Sleeper> sleeper,
                                            std::shared_ptr<const SdkLogger> logger) {
  InstancePrincipalOptions options;
  options.metadata_address = kFakeMetadataAddress;
  // Sends the "auth" service to kFakeFederationHost, where federation_ answers.
  options.endpoint_overrides = {{"auth", kFakeFederationHost}};
  options.metadata_dispatcher = service.metadata();
  options.federation_dispatcher = service.federation();
  options.getenv = [](const std::string&) { return std::optional<std::string>(); };
  options.region_tables = &tables;
  options.clock = &clock;
  options.sleeper = std::move(sleeper);
  // The log must be built before logger is moved into sdk_logger on the next line, which leaves
  // logger empty.
  options.log = SdkAuthLog(logger);
  options.sdk_logger = std::move(logger);
  return options;
}

}  // namespace tolvex::sdk::auth::fakes
