/*
 * Serves fixed instance and identity metadata documents to tests through a shared fake transport,
 * with this object's Serve installed as its handler. The setters change the region, realm,
 * per-document status and identity members under the same mutex that Serve holds, so a test can
 * change them while a client is reading. Serve answers each v2 path and its v1 counterpart with
 * the same document. Reads counts the transport's recorded requests by URL suffix, and
 * JoinedBundles builds the joined bundle text that tests compare against.
 */
#include "agent/common/clients/testing/fake_metadata.h"

#include <nlohmann/json.hpp>

#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/strings.h"

namespace tolvex::clients::fakes {

using sdk::auth::fakes::TestPki;

// The identity document starts with placeholder certificate and key members and four CA bundles
// from the shared test PKI. The transitional bundle carries two extra trailing newlines.
FakeMetadata::FakeMetadata()
    : identity_{
          {"cert.pem", "leaf"},
          {"key.pem", "key"},
          {"intermediate.pem", "intermediate"},
          {"customer-ca-bundle.pem", TestPki::Shared().root_pem()},
          {"identity-ca-bundle.pem", TestPki::Shared().intermediate_pem()},
          {"internal-ca-bundle.pem", TestPki::Shared().root_pem()},
          {"transitional-ca-bundle.pem", TestPki::Shared().intermediate_pem() + "\n\n"},
      } {
  // The handler captures `this`, so the transport must not serve requests once this object is
  // gone.
  transport_->SetHandler([this](sdk::HttpRequest& request) { return Serve(request); });
}

void FakeMetadata::SetRegion(std::string canonical, std::string realm) {
  std::lock_guard<std::mutex> lock(mu_);
  region_ = std::move(canonical);
  realm_ = std::move(realm);
}

void FakeMetadata::SetInstanceStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  instanceStatus_ = status;
}

void FakeMetadata::SetIdentityStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  identityStatus_ = status;
}

void FakeMetadata::SetIdentityMember(const std::string& name, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty value stays in the map, but Serve leaves it out of the document, which is how a
  // member is removed.
  identity_[name] = std::move(value);
}

size_t FakeMetadata::Reads(std::string_view path_suffix) const {
  size_t n = 0;
  for (const sdk::RecordedRequest& r : transport_->Requests()) {
    // The bool from ends_with adds 0 or 1, so a suffix common to both versions counts reads of
    // both.
    n += r.url.ends_with(path_suffix);
  }
  return n;
}

std::string FakeMetadata::JoinedBundles() {
  const TestPki& pki = TestPki::Shared();
  // The order is root, intermediate, root, intermediate, joined by single newlines. The loop then
  // drops every trailing newline, so the text ends at the last PEM's final non-newline character.
  std::string joined = sdk::Cat(pki.root_pem(), "\n", pki.intermediate_pem(), "\n", pki.root_pem(),
                                "\n", pki.intermediate_pem());
  while (!joined.empty() && joined.back() == '\n') joined.pop_back();
  return joined;
}

absl::StatusOr<sdk::HttpResponse> FakeMetadata::Serve(sdk::HttpRequest& request) {
  // The lock is held for the whole answer, so one document never mixes values from before and
  // after a concurrent setter.
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& path = request.url.path;
  if (path == kInstancePath || path == "/zvk/v1/instance/") {
    // Any status other than 200 answers with body "no" and that status. This lets tests drive a
    // client's error handling per document.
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
      // Empty members are skipped, so SetIdentityMember(name, "") makes the member absent rather
      // than an empty string.
      if (!value.empty()) doc[name] = value;
    }
    return sdk::FakeTransport::Response(200, doc.dump());
  }
  // Paths are compared exactly, so a path missing its trailing slash also lands here.
  return sdk::FakeTransport::Response(404, "unknown");
}

}  // namespace tolvex::clients::fakes
