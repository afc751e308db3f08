/*
 * Turns a TlsPolicy into settings on an OpenSSL SSL_CTX. A fixed table maps each known TLS 1.2
 * suite number to its registered and OpenSSL names, its key exchange and its authentication.
 * ApplyTlsPolicy translates a policy's numbers through that table before it changes the context.
 * Each OpenSSL failure becomes an InvalidArgument status carrying OpenSSL's reason for the
 * earliest queued error.
 */
#include "sdk/common/tls_policy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// The suites a policy can name: the approved ones the agent uses, and a few that are not, so
// that a policy naming one of them can be recognised for what it is.
constexpr std::array<TlsSuite, 8> kSuites = {{
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kEcdsa},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kEcdsa},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kRsa},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kRsa},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", TlsKeyExchange::kRsa,
     TlsAuthentication::kRsa},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kRsa},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", TlsKeyExchange::kRsa,
     TlsAuthentication::kRsa},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
     TlsKeyExchange::kEcdhe, TlsAuthentication::kRsa},
}};

// Takes the earliest error on this thread's OpenSSL queue and clears the rest so they are not
// reported later. An empty queue gives `what` alone, and a code without reason text adds "?".
std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  return Cat(what, ": ", ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "?");
}

}  // namespace

// Linear scan of the eight entries; a number not in the table, such as 0xBEEF, gives null.
const TlsSuite* FindTlsSuite(uint16_t id) {
  for (const TlsSuite& suite : kSuites) {
    if (suite.id == id) return &suite;
  }
  return nullptr;
}

// Created on first call and never deleted, so the reference stays usable during static
// destruction. The TLS 1.2 list puts 128-bit before 256-bit AES, and ECDSA before RSA at each
// size.
const TlsPolicy& AgentTlsPolicy() {
  static const TlsPolicy* policy = new TlsPolicy{
      .minVersion = TLS1_2_VERSION,
      .tls12Suites = {0xC02B, 0xC02F, 0xC02C, 0xC030},
      .tls13Suites = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"},
      .groups = {"P-256", "P-384", "P-521"},
      .securityLevel = 2,
  };
  return *policy;
}

absl::Status ApplyTlsPolicy(SSL_CTX* ctx, const TlsPolicy& policy) {
  std::vector<std::string> names;
  // Every number is translated before ctx is touched, so an unknown suite fails with ctx
  // unchanged; the first unknown number ends the loop.
  for (uint16_t id : policy.tls12Suites) {
    const TlsSuite* suite = FindTlsSuite(id);
    if (suite == nullptr) {
      return absl::InvalidArgumentError(absl::StrFormat("unknown TLS cipher suite 0x%04X", id));
    }
    names.emplace_back(suite->opensslName);
  }
  // From here on ctx changes step by step, so a later failure returns with the earlier settings
  // already applied.
  SSL_CTX_set_security_level(ctx, policy.securityLevel);
  if (SSL_CTX_set_min_proto_version(ctx, policy.minVersion) != 1) {
    return absl::InvalidArgumentError(OpenSslError("cannot set the lowest TLS version"));
  }
  // OpenSSL takes no empty list: without TLS 1.2 suites the policy must be TLS 1.3 only.
  if (names.empty() && policy.minVersion < TLS1_3_VERSION) {
    return absl::InvalidArgumentError("no TLS 1.2 cipher suite for a policy that allows TLS 1.2");
  }
  const std::string tls12 = absl::StrJoin(names, ":");
  if (!names.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return absl::InvalidArgumentError(OpenSslError(Cat("no TLS 1.2 cipher suite of ", tls12)));
  }
  const std::string tls13 = absl::StrJoin(policy.tls13Suites, ":");
  // An unknown name such as TLS_NOPE makes OpenSSL refuse this list, as the tests expect.
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return absl::InvalidArgumentError(OpenSslError(Cat("no TLS 1.3 cipher suite of ", tls13)));
  }
  const std::string groups = absl::StrJoin(policy.groups, ":");
  // An empty group list skips the call and leaves OpenSSL's own default groups.
  if (!groups.empty() && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    return absl::InvalidArgumentError(OpenSslError(Cat("no TLS group of ", groups)));
  }
  // Successful calls may still leave entries on the queue; clearing them keeps a later
  // OpenSslError from reporting them.
  ERR_clear_error();
  return absl::OkStatus();
}

}  // namespace tolvex::sdk
