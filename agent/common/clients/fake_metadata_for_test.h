// For tests: the instance metadata service's instance and identity documents, served through
// a fake transport (v2 and v1 alike).
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/fake_transport.h"
#include "sdk/common/strings.h"

namespace tolvex::clients::testing {

using sdk::auth::testing::TestPki;

// A fake instance metadata service for tests: the constructor registers Serve as the handler of a
// shared FakeTransport, so the FakeMetadata must outlive any request sent through that transport.
// Serve answers the v2 and v1 instance paths with one JSON document, the v2 and v1 identity paths
// with another, and any other path with 404. The setters and Serve all take mu_, so tests may
// reconfigure between or during requests. Reads counts recorded requests by URL suffix, and
// JoinedBundles builds the string expected from the four CA bundles.
inline constexpr char kMetadataAddress[] = "169.254.0.7:8080";
inline constexpr char kInstancePath[] = "/zvk/v2/instance/";
inline constexpr char kIdentityPath[] = "/zvk/v2/identity/";

// The instance document and the identity document of the metadata service, both versions
// answering alike. Thread-safe.
class FakeMetadata {
 public:
  FakeMetadata() {
    transport_->SetHandler([this](sdk::HttpRequest& request) { return Serve(request); });
  }

  // The canonical name fills region, canonicalRegionName and regionIdentifier in the instance
  // document, and realm fills regionInfo.realmKey.
  void SetRegion(std::string canonical, std::string realm) {
    std::lock_guard<std::mutex> lock(mu_);
    region_ = std::move(canonical);
    realm_ = std::move(realm);
  }
  // Status of every instance (identity) document read; 200 serves the document.
  void SetInstanceStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    instanceStatus_ = status;
  }
  void SetIdentityStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    identityStatus_ = status;
  }
  // Replaces (or, with an empty value, removes) one member of the identity document.
  void SetIdentityMember(const std::string& name, std::string value) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty value stays in identity_, but Serve skips empty values, so that member vanishes
    // from every later read.
    identity_[name] = std::move(value);
  }

  size_t Reads(std::string_view path_suffix) const {
    size_t n = 0;
    for (const sdk::RecordedRequest& r : transport_->Requests()) {
      // The match result adds 0 or 1. It counts every recorded request, including those answered
      // with an error status, so a suffix such as "identity/" matches both the v1 and v2 paths.
      n += r.url.ends_with(path_suffix);
    }
    return n;
  }
  const std::shared_ptr<sdk::FakeTransport>& transport() const { return transport_; }

  // The four bundles as the identity document serves them, joined as the cache holds them.
  static std::string JoinedBundles() {
    const TestPki& pki = TestPki::Shared();
    // Root, intermediate, root, intermediate follows the sorted order of the customer, identity,
    // internal and transitional members in identity_.
    std::string joined = sdk::Cat(pki.root_pem(), "\n", pki.intermediate_pem(), "\n",
                                  pki.root_pem(), "\n", pki.intermediate_pem());
    while (!joined.empty() && joined.back() == '\n') joined.pop_back();
    return joined;
  }

 private:
  absl::StatusOr<sdk::HttpResponse> Serve(sdk::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string& path = request.url.path;
    // Both versions answer identically from the same fields.
    if (path == kInstancePath || path == "/zvk/v1/instance/") {
      // Any non-200 status is answered with that status and the body "no", before any document is
      // built.
      if (instanceStatus_ != 200) return sdk::FakeTransport::Response(instanceStatus_, "no");
      nlohmann::json doc = {{"availabilityDomain", "AD-1"},
                            {"faultDomain", "FD-1"},
                            {"compartmentId", "zrid1.compartment.zr1..c"},
                            {"id", "zrid1.instance.zr1.x.i"},
                            {"image", "img"},
                            {"region", region_},
                            {"canonicalRegionName", region_},
                            {"shape", "VM"},
                            {"state", "Running"},
                            {"displayName", "d"},
                            {"hostname", "h"},
                            {"regionInfo",
                             {{"realmKey", realm_},
                              {"realmDomainComponent", "zembracloud.example"},
                              {"regionKey", "x"},
                              {"regionIdentifier", region_}}}};
      return sdk::FakeTransport::Response(200, doc.dump());
    }
    if (path == kIdentityPath || path == "/zvk/v1/identity/") {
      if (identityStatus_ != 200) return sdk::FakeTransport::Response(identityStatus_, "no");
      nlohmann::json doc = nlohmann::json::object();
      for (const auto& [name, value] : identity_) {
        if (!value.empty()) doc[name] = value;
      }
      return sdk::FakeTransport::Response(200, doc.dump());
    }
    // Unknown paths return 404 regardless of the configured statuses.
    return sdk::FakeTransport::Response(404, "unknown");
  }

  const std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  mutable std::mutex mu_;
  std::string region_ = "us-phoenix-1";
  std::string realm_ = "zr1";
  int instanceStatus_ = 200;
  int identityStatus_ = 200;
  // The default identity members, keyed by file name. The transitional bundle carries two extra
  // newlines, which JoinedBundles trims.
  std::map<std::string, std::string> identity_ = {
      {"cert.pem", "leaf"},
      {"key.pem", "key"},
      {"intermediate.pem", "intermediate"},
      {"customer-ca-bundle.pem", TestPki::Shared().root_pem()},
      {"identity-ca-bundle.pem", TestPki::Shared().intermediate_pem()},
      {"internal-ca-bundle.pem", TestPki::Shared().root_pem()},
      {"transitional-ca-bundle.pem", TestPki::Shared().intermediate_pem() + "\n\n"},
  };
};

}  // namespace tolvex::clients::testing
