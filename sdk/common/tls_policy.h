// The TLS settings of every connection the agent makes to the cloud, in one place: the
// libcurl transport applies them to each connection and the crypto self-check asks them
// whether a client can get a non-approved suite out of them. They allow only FIPS-approved
// choices: TLS 1.2 or later, ECDHE key agreement with AES-GCM, the NIST curves.
#pragma once

#include <openssl/prov_ssl.h>
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace tolvex::sdk {

enum class TlsKeyExchange { kRsa, kEcdhe };
enum class TlsAuthentication { kRsa, kEcdsa };

// A TLS 1.2 cipher suite: its number and name as registered, OpenSSL's name for it, how it
// agrees keys and which certificate key it needs.
struct TlsSuite {
  uint16_t id;
  std::string_view name;
  std::string_view opensslName;
  TlsKeyExchange keyExchange;
  TlsAuthentication authentication;
};

// The suite numbered `id` among those the policy can name, or null.
const TlsSuite* FindTlsSuite(uint16_t id);

struct TlsPolicy {
  // Lowest protocol version (TLS1_2_VERSION, TLS1_3_VERSION).
  int minVersion = TLS1_2_VERSION;
  // TLS 1.2 suites in order of preference; each must be known to FindTlsSuite.
  std::vector<uint16_t> tls12Suites;
  // TLS 1.3 suites, OpenSSL's names (which are the registered ones).
  std::vector<std::string> tls13Suites;
  // Key-agreement groups, OpenSSL's names.
  std::vector<std::string> groups;
  // OpenSSL's security level: 2 refuses keys and signatures weaker than 112 bits.
  int securityLevel = 2;
};

// The agent's policy: TLS 1.2 or later; ECDHE with ECDSA or RSA and AES-128/256-GCM; TLS 1.3
// with AES-128/256-GCM; groups P-256, P-384, P-521.
const TlsPolicy& AgentTlsPolicy();

// Restricts `ctx` to `policy`. An error when the policy names an unknown suite or OpenSSL
// takes none of its suites or groups.
absl::Status ApplyTlsPolicy(SSL_CTX* ctx, const TlsPolicy& policy);

}  // namespace tolvex::sdk
