// For tests: the metadata service's identity addresses and the federation service, answering
// through fake transports. The metadata side serves the region, the leaf certificate and key
// and the intermediate under "/zvk/v2" and "/zvk/v1" (both need the Bearer header); the
// federation side issues tokens that expire `token_lifetime` after the fake clock's now.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sdk/common/auth/federation_client.h"
#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/testing/fake_transport.h"

namespace tolvex::sdk::auth::fakes {

inline constexpr char kFakeMetadataAddress[] = "169.254.0.9";
inline constexpr char kFakeTenancy[] = "zrid1.tenancy.zr1..faketenancy";
inline constexpr char kFakeFederationHost[] = "https://auth.fake.test";

class FakeIdentityService {
 public:
  explicit FakeIdentityService(base::Clock& clock);

  // Give these to InstancePrincipalOptions (metadata_dispatcher, federation_dispatcher).
  const std::shared_ptr<FakeTransport>& metadata() const { return metadata_; }
  const std::shared_ptr<FakeTransport>& federation() const { return federation_; }

  // What the metadata side serves. Thread-safe.
  void SetRegion(std::string region);
  void SetLeaf(TestLeaf leaf);
  void SetV2NotFound(bool on);
  // Answers requests whose path ends with `path_suffix` (e.g. "/zvk/v2/instance/region") with
  // this status and body instead.
  void OverrideMetadata(std::string path_suffix, int status, std::string body);
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // Issues tokens whose payload has no "exp" claim.
  void SetTokensWithoutExpiry(bool on);

  const TestLeaf& leaf() const;
  // Tokens issued so far, in order, with the session public key (PEM body without armour)
  // that each was issued for.
  struct Issued {
    std::string token;
    std::string public_key;
  };
  std::vector<Issued> issued() const;

 private:
  absl::StatusOr<HttpResponse> ServeMetadata(HttpRequest& request);
  absl::StatusOr<HttpResponse> ServeFederation(HttpRequest& request);

  base::Clock& clock_;
  const std::shared_ptr<FakeTransport> metadata_;
  const std::shared_ptr<FakeTransport> federation_;

  mutable std::mutex mu_;
  std::string region_ = "us-seattle-1";                           // guarded by mu_
  TestLeaf leaf_;                                                 // guarded by mu_
  bool v2_not_found_ = false;                                     // guarded by mu_
  std::map<std::string, std::pair<int, std::string>> overrides_;  // guarded by mu_
  std::chrono::seconds token_lifetime_{3600};                     // guarded by mu_
  bool without_expiry_ = false;                                   // guarded by mu_
  std::vector<Issued> issued_;                                    // guarded by mu_
  int serial_ = 0;                                                // guarded by mu_
};

// Region tables that read no file, no environment and no metadata service.
std::unique_ptr<RegionTables> HermeticRegionTables();

// Options for a provider served by `service`: its two transports, the "auth" override
// kFakeFederationHost, no environment, `tables`, `clock`, `sleeper` and lines to `logger`.
InstancePrincipalOptions FakeServiceOptions(FakeIdentityService& service, base::Clock& clock,
                                            RegionTables& tables,
                                            std::shared_ptr<base::Sleeper> sleeper,
                                            std::shared_ptr<const SdkLogger> logger);

}  // namespace tolvex::sdk::auth::fakes
