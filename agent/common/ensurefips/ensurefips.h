// The crypto self-check run at start-up, once the log file is open: the executable must call
// its cryptography through OpenSSL 3 (the module that the FIPS provider plugs into) and the TLS
// settings of its cloud connections must refuse a client that offers only a non-approved suite.
// Failures end the process: status 1 when the executable cannot be examined, a FatalError (status
// 2 at the process entry) when the TLS settings fail. See docs/fips.md.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/tls_policy.h"

namespace tolvex::ensurefips {

// The text in the static symbol table's names that marks a call into OpenSSL 3: the linker
// writes each imported symbol with its version, "EVP_DigestInit_ex@OPENSSL_3.0.0".
inline constexpr std::string_view kSymbolMarker = "@OPENSSL_3";

// The refusal that the TLS check expects: no suite the client offers fits the certificate.
inline constexpr std::string_view kNoCompatibleSuite =
    "client doesn't support any cipher suites compatible with the certificate";

// How many names in the static symbol table of the ELF file mapped at `data` contain `marker`.
// The outer error: `data` is not a readable ELF file; the inner one: it has no readable static
// symbol table (a stripped binary).
absl::StatusOr<absl::StatusOr<int64_t>> CountSymbols(std::string_view data,
                                                     std::string_view marker);

// The build check on the opened executable `fd` (named `path` in messages): logs how many of
// its symbols carry kSymbolMarker, or why they could not be counted. An error only when the
// file is not a readable ELF file.
absl::Status CheckCompliance(const std::string& path, int fd);

// A TLS 1.2 client hello, as much of it as choosing a suite looks at.
struct ClientHello {
  uint16_t version = 0x0303;                  // the only version offered
  std::vector<uint16_t> suites;               // registered numbers
  std::vector<uint16_t> groups;               // supported_groups (23 = P-256)
  std::vector<uint8_t> pointFormats;          // ec_point_formats (0 = uncompressed)
  std::vector<uint16_t> signatureAlgorithms;  // signature_algorithms; AskPolicy ignores them
};

// The probe of the TLS check: only TLS_RSA_WITH_3DES_EDE_CBC_SHA, TLS 1.2, P-256,
// uncompressed points.
ClientHello ProbeHello();

// What a TLS server answers to a client hello: the suite it would choose, or why it refuses.
struct HelloAnswer {
  std::optional<std::string> suite;  // registered name
  std::string refusal;
};

// The answer that the settings of `policy` give to `hello` for a certificate with an
// `authentication` key, as a server keeping to them chooses.
HelloAnswer AskPolicy(const sdk::TlsPolicy& policy, const ClientHello& hello,
                      sdk::TlsAuthentication authentication);

// The answer of OpenSSL restricted by `policy` (sdk::ApplyTlsPolicy) and serving `cert` with
// `key`: `hello` is fed to a server over memory buffers, no socket is opened. An error when the
// server cannot be set up.
absl::StatusOr<HelloAnswer> AskOpenSsl(const sdk::TlsPolicy& policy, const ClientHello& hello,
                                       EVP_PKEY* key, X509* cert);

// The TLS check: a self-signed certificate on a fresh 1,024-bit RSA key, round-tripped through
// PEM, asked with ProbeHello() of both the policy and OpenSSL under it. Logs the success line;
// throws control::FatalError when the suite is allowed or refused for another reason.
void PanicIfNotFipsOnly(const sdk::TlsPolicy& policy = sdk::AgentTlsPolicy());

enum class FipsProvider {
  kConfigured,  // the OpenSSL configuration loaded it and made it the default
  kLoaded,      // found by the lookup and made the default here
  kAbsent,      // none on this system: the default provider serves
};

// Makes OpenSSL's FIPS provider the default for every algorithm fetched from `libctx` (null:
// the process's own) when the system has one. The default provider stays loaded, reached only
// by a fetch that opts out of FIPS (the TLS check's 1,024-bit probe key, which the FIPS
// provider rightly refuses to make). `loaded` receives the provider loaded here (null
// otherwise): the caller holds it for as long as `libctx` serves and then unloads it.
FipsProvider UseFipsProvider(OSSL_LIB_CTX* libctx, OSSL_PROVIDER** loaded);

struct ComplianceOptions {
  // The link to the running executable.
  std::string exeLink = "/proc/self/exe";
  // The TLS settings asked; the agent's own unless a test weakens them.
  const sdk::TlsPolicy* policy = &sdk::AgentTlsPolicy();
  OSSL_LIB_CTX* libctx = nullptr;
};

// The whole check: the FIPS provider when there is one, the executable found and opened (else
// exit status 1), the build check (exit status 1 on an error), the TLS check (FatalError).
void Compliant(const ComplianceOptions& options = {});

}  // namespace tolvex::ensurefips
