/*
 * Checks ApplyTlsPolicy against a fresh client SSL_CTX. The agent policy must leave exactly the
 * approved suites and settings, each broken variant of it must fail with its own message, and a
 * TLS 1.3-only policy must apply without TLS 1.2 suites.
 */
#include "sdk/common/tls_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvex::sdk {
namespace {

using ::testing::UnorderedElementsAre;

// Deleter so each test's context is freed however the test exits.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// Registered names of every suite the context would offer, TLS 1.3 ones included, so results
// compare directly with the names in the policy and the suite table.
std::vector<std::string> Suites(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

TEST(TlsPolicyTest, TheAgentPolicyLeavesOnlyApprovedChoices) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ApplyTlsPolicy(ctx.get(), AgentTlsPolicy()).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), 2);
  // Unordered because only the set matters: the policy's four TLS 1.2 suites plus its two TLS 1.3
  // ones.
  EXPECT_THAT(Suites(ctx.get()),
              UnorderedElementsAre("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                   "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                   "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                   "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                   "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"));
}

TEST(TlsPolicyTest, APolicyThatCannotBeAppliedIsAnError) {
  struct Case {
    const char* name;
    void (*change)(TlsPolicy&);
    std::string error;
  };
  const Case cases[] = {
      {"unknown suite", [](TlsPolicy& p) { p.tls12Suites.push_back(0xBEEF); },
       "unknown TLS cipher suite 0xBEEF"},
      {"TLS 1.2 without suites", [](TlsPolicy& p) { p.tls12Suites.clear(); },
       "no TLS 1.2 cipher suite for a policy that allows TLS 1.2"},
      {"unknown group", [](TlsPolicy& p) { p.groups = {"P-999"}; }, "no TLS group of P-999"},
      {"unknown TLS 1.3 suite", [](TlsPolicy& p) { p.tls13Suites = {"TLS_NOPE"}; },
       "no TLS 1.3 cipher suite of TLS_NOPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the agent policy and a new context, so exactly one change is
    // tested at a time.
    TlsPolicy policy = AgentTlsPolicy();
    c.change(policy);
    Ctx ctx(SSL_CTX_new(TLS_client_method()));
    absl::Status applied = ApplyTlsPolicy(ctx.get(), policy);
    // Prefix match because OpenSslError may append OpenSSL's reason after the message.
    EXPECT_THAT(std::string(applied.message()), ::testing::StartsWith(c.error)) << applied;
  }
}

TEST(TlsPolicyTest, ATls13OnlyPolicyNeedsNoTls12Suites) {
  TlsPolicy policy = AgentTlsPolicy();
  policy.minVersion = TLS1_3_VERSION;
  policy.tls12Suites.clear();
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ApplyTlsPolicy(ctx.get(), policy).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
}

}  // namespace
}  // namespace tolvex::sdk
