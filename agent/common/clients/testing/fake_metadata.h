// For tests: the instance metadata service's instance and identity documents, served through
// a fake transport (v2 and v1 alike).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/common/testing/fake_transport.h"

namespace tolvex::clients::fakes {

inline constexpr char kMetadataAddress[] = "169.254.0.7:8080";
inline constexpr char kInstancePath[] = "/zvk/v2/instance/";
inline constexpr char kIdentityPath[] = "/zvk/v2/identity/";

// The instance document and the identity document of the metadata service, both versions
// answering alike. Thread-safe.
class FakeMetadata {
 public:
  FakeMetadata();

  void SetRegion(std::string canonical, std::string realm);
  // Status of every instance (identity) document read; 200 serves the document.
  void SetInstanceStatus(int status);
  void SetIdentityStatus(int status);
  // Replaces (or, with an empty value, removes) one member of the identity document.
  void SetIdentityMember(const std::string& name, std::string value);

  size_t Reads(std::string_view path_suffix) const;
  const std::shared_ptr<sdk::FakeTransport>& transport() const { return transport_; }

  // The four bundles as the identity document serves them, joined as the cache holds them.
  static std::string JoinedBundles();

 private:
  absl::StatusOr<sdk::HttpResponse> Serve(sdk::HttpRequest& request);

  const std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  mutable std::mutex mu_;
  std::string region_ = "us-phoenix-1";          // guarded by mu_
  std::string realm_ = "zr1";                    // guarded by mu_
  int instanceStatus_ = 200;                     // guarded by mu_
  int identityStatus_ = 200;                     // guarded by mu_
  std::map<std::string, std::string> identity_;  // guarded by mu_
};

}  // namespace tolvex::clients::fakes
