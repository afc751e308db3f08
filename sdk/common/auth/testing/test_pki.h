// For tests: a small certificate authority (root, intermediate) that issues instance leaf
// certificates whose subject names the tenancy as the metadata service does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sdk/common/crypto.h"

namespace tolvex::sdk::auth::fakes {

// One subject attribute of a leaf: an organisational-unit value, written as a UTF8String or
// (to test that non-text values are passed over) as an OCTET STRING.
struct SubjectUnit {
  std::string value;
  bool as_octet_string = false;
};

struct TestLeaf {
  std::string cert_pem;
  std::string key_pem;  // PKCS#1 ("RSA PRIVATE KEY")
  RSAPrivateKey key;
  std::string fingerprint;  // SHA-1, lower-case hex pairs joined by ":"
};

class TestPki {
 public:
  // Made once per process: key generation is slow.
  static const TestPki& Shared();

  // A leaf for `tenancy` (no tenancy attribute when nullopt), signed by the intermediate, with
  // the shared leaf key unless `fresh_key`.
  TestLeaf IssueLeaf(const std::optional<std::string>& tenancy, bool fresh_key = false) const;
  // A leaf with exactly these organisational units.
  TestLeaf IssueLeafWithUnits(const std::vector<SubjectUnit>& units) const;

  const std::string& root_pem() const { return root_pem_; }
  const std::string& intermediate_pem() const { return intermediate_pem_; }

 private:
  TestPki();
  TestLeaf Issue(const std::vector<SubjectUnit>& units, const RSAPrivateKey& key) const;

  RSAPrivateKey root_key_;
  RSAPrivateKey intermediate_key_;
  RSAPrivateKey leaf_key_;
  std::string root_pem_;
  std::string intermediate_pem_;
};

// The PKCS#1 PEM text of a key.
std::string Pkcs1Pem(const RSAPrivateKey& key);

// A compact JWT (header {"alg":"RS256","typ":"JWT"}, the given payload, a dummy signature).
std::string MakeJwt(const std::string& payload_json);

}  // namespace tolvex::sdk::auth::fakes
