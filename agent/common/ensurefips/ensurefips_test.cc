/*
 * Tests the start-up crypto check piece by piece and then whole. Small ELF64 images built in
 * memory drive CountSymbols and CheckCompliance through each outcome, and AskPolicy and AskOpenSsl
 * get the same kinds of client hello to show that the policy and the library under it answer
 * alike. UseFipsProvider is pointed at fresh library contexts. Compliant runs in death tests and
 * in a separately built program so the exit statuses can be checked. Log lines are captured and
 * compared word for word, so these tests pin the exact message texts.
 */
#include "agent/common/ensurefips/ensurefips.h"

#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/common/control/panic.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::ensurefips {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------- ELF files

// A little ELF64 file: header, string table, symbol table (the null symbol, then one per
// name) and the section headers (null, .symtab, .strtab). Offsets for tests that break it.
struct Elf {
  // The whole file image, fed to CountSymbols as is or written to disk.
  std::string bytes;
  // Start of the symbol table in bytes; the first real symbol follows the null one at symtabOffset
  // + sizeof(Elf64_Sym).
  size_t symtabOffset = 0;
};

Elf MakeElf(const std::vector<std::string>& names, bool withSymtab = true) {
  // The string table begins with one NUL byte so that offset 0, used by the zero-filled null
  // symbol, names the empty string.
  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> syms(1);
  for (const std::string& name : names) {
    Elf64_Sym sym{};
    // Each name's offset is the table's length before the name is appended: for {"main", "x"},
    // "main" gets 1 and "x" gets 6.
    sym.st_name = static_cast<Elf64_Word>(strtab.size());
    syms.push_back(sym);
    strtab += name;
    strtab.push_back('\0');
  }
  Elf elf;
  Elf64_Ehdr header{};
  // Magic, 64-bit class and little-endian data; the tests break these bytes to get the "bad magic
  // number" and big-endian cases.
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  const size_t strtabOffset = sizeof(Elf64_Ehdr);
  // Rounds up to a multiple of 8 for the symbol entries: a 64-byte header plus a 17-byte string
  // table ends at 81, so the table starts at 88.
  elf.symtabOffset = (strtabOffset + strtab.size() + 7) & ~size_t{7};
  const size_t symtabSize = withSymtab ? syms.size() * sizeof(Elf64_Sym) : 0;
  // Section headers go right after the symbol table, or right after the padding when there is
  // none.
  header.e_shoff = elf.symtabOffset + symtabSize;
  std::vector<Elf64_Shdr> sections(1);
  Elf64_Shdr strSection{};
  strSection.sh_type = SHT_STRTAB;
  strSection.sh_offset = strtabOffset;
  strSection.sh_size = strtab.size();
  if (withSymtab) {
    Elf64_Shdr symSection{};
    symSection.sh_type = SHT_SYMTAB;
    symSection.sh_offset = elf.symtabOffset;
    symSection.sh_size = symtabSize;
    symSection.sh_entsize = sizeof(Elf64_Sym);
    // Index 2 is .strtab only because .symtab is pushed before it; sections carry no names
    // (sh_name and e_shstrndx stay 0), only types.
    symSection.sh_link = 2;
    sections.push_back(symSection);
  }
  // Without a symbol table .strtab becomes index 1 and nothing links to it.
  sections.push_back(strSection);
  header.e_shnum = static_cast<Elf64_Half>(sections.size());

  elf.bytes.assign(reinterpret_cast<const char*>(&header), sizeof(header));
  elf.bytes += strtab;
  // Zero padding from the end of the string table up to symtabOffset.
  elf.bytes.resize(elf.symtabOffset, '\0');
  if (withSymtab) elf.bytes.append(reinterpret_cast<const char*>(syms.data()), symtabSize);
  // The bytes before this point total symtabOffset + symtabSize, which is exactly e_shoff.
  elf.bytes.append(reinterpret_cast<const char*>(sections.data()),
                   sections.size() * sizeof(Elf64_Shdr));
  return elf;
}

// Only three names contain "@OPENSSL_3": "main" lacks it, and "OPENSSL_3_not_a_version" has no '@'
// before the text; the null symbol's empty name does not count either.
TEST(CountSymbolsTest, CountsTheNamesThatCarryTheMarker) {
  const Elf elf = MakeElf({"EVP_DigestInit_ex@OPENSSL_3.0.0", "main", "SSL_new@OPENSSL_3.0.0",
                           "ERR_get_error@OPENSSL_3.0.0", "OPENSSL_3_not_a_version"});
  absl::StatusOr<absl::StatusOr<int64_t>> count = CountSymbols(elf.bytes, kSymbolMarker);
  ASSERT_TRUE(count.ok()) << count.status();
  ASSERT_TRUE(count->ok()) << count->status();
  EXPECT_EQ(**count, 3);
}

// Each case names the outer result (a readable ELF file) and the inner one (a readable symbol
// table); the inner one is only checked when the outer one is ok.
TEST(CountSymbolsTest, FilesThatAreNotElfAndTablesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;         // the outer result
    bool tableReadable;  // the inner one
  };
  const Elf good = MakeElf({"a@OPENSSL_3.0.0"});
  std::string badName = good.bytes;
  // The only real symbol's name lies past the end of the string table.
  Elf64_Word far = 1u << 20;
  // st_name is the first field of Elf64_Sym, so writing at the entry's start replaces only the
  // name offset, 1,048,576, far past a string table of a few bytes.
  std::memcpy(badName.data() + good.symtabOffset + sizeof(Elf64_Sym), &far, sizeof(far));
  std::string headersPastTheEnd = good.bytes;
  Elf64_Off past = headersPastTheEnd.size();
  // e_shoff equal to the file size puts the section headers wholly beyond the end: an outer error.
  std::memcpy(headersPastTheEnd.data() + offsetof(Elf64_Ehdr, e_shoff), &past, sizeof(past));
  std::string bigEndian = good.bytes;
  // Only the flag changes while the contents stay little-endian; the file is expected to be
  // rejected outright.
  bigEndian[EI_DATA] = ELFDATA2MSB;
  const Case cases[] = {
      {"text", "#!/bin/sh\necho hello\n", false, false},
      {"empty", "", false, false},
      {"truncated header", good.bytes.substr(0, 30), false, false},
      {"section headers past the end", headersPastTheEnd, false, false},
      {"big-endian", bigEndian, false, false},
      {"no symbol table", MakeElf({"x"}, false).bytes, true, false},
      {"name out of its table", badName, true, false},
      {"readable", good.bytes, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<absl::StatusOr<int64_t>> count = CountSymbols(c.bytes, kSymbolMarker);
    EXPECT_EQ(count.ok(), c.parses) << count.status();
    if (count.ok()) {
      EXPECT_EQ(count->ok(), c.tableReadable) << count->status();
    }
  }
}

// CheckCompliance on a file: its error and the main-log lines it wrote.
struct Checked {
  absl::Status status;
  std::vector<std::string> lines;
};

// The capture is opened before the call so every line CheckCompliance logs is kept; the test opens
// and closes the descriptor itself, and EXPECT_GE lets a failed open still reach the check with
// -1.
Checked Check(const std::string& path) {
  testing_util::LogCapture log;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  Checked checked{CheckCompliance(path, fd), {}};
  close(fd);
  checked.lines = log.Messages();
  return checked;
}

// The resolved target, so the expected messages name the real file and not the link.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// All three outcomes return ok and differ only in the single log line: a nonzero count, no symbol
// table, or a count of zero.
TEST(CheckComplianceTest, TheThreeOutcomesOfTheSymbolCount) {
  testing_util::TempDir dir("ensurefips");
  // This test program calls OpenSSL, as the agent does.
  Checked self = Check(SelfPath());
  ASSERT_TRUE(self.status.ok()) << self.status;
  ASSERT_EQ(self.lines.size(), 1u);
  // The first digit must be 1-9, so "found 0" fails the match.
  EXPECT_THAT(self.lines[0], ::testing::MatchesRegex("found [1-9][0-9]* BoringCrypto symbols"));

  const std::string stripped = dir.Path("stripped");
  // strip must be on PATH; its copy has no .symtab, which CountSymbols reports as an inner error.
  ASSERT_EQ(std::system(("strip -o " + stripped + " " + SelfPath()).c_str()), 0);
  Checked strippedCheck = Check(stripped);
  ASSERT_TRUE(strippedCheck.status.ok()) << strippedCheck.status;
  ASSERT_EQ(strippedCheck.lines.size(), 1u);
  EXPECT_EQ(strippedCheck.lines[0],
            "could not count BoringCrypto symbols in \"" + stripped +
                "\": no symbol section. Likely the binary has been stripped of symbols.");

  const std::string noOpenSsl = dir.Path("no-openssl");
  // A readable table with no marker names counts 0 and is logged as "too few".
  testing_util::WriteFile(noOpenSsl, MakeElf({"main", "memcpy@GLIBC_2.14"}).bytes);
  Checked none = Check(noOpenSsl);
  ASSERT_TRUE(none.status.ok()) << none.status;
  EXPECT_THAT(none.lines, ::testing::ElementsAre("too few BoringCrypto symbols found. Likely the "
                                                 "binary has been stripped of symbols."));
}

// A file that is not ELF is the only error CheckCompliance returns, and it logs nothing for it.
TEST(CheckComplianceTest, AFileThatIsNotElfIsAnError) {
  testing_util::TempDir dir("ensurefips");
  const std::string script = dir.Path("script");
  testing_util::WriteFile(script, "#!/bin/sh\n");
  Checked checked = Check(script);
  EXPECT_EQ(checked.status.message(),
            "could not parse \"" + script + "\" as ELF executable: bad magic number");
  EXPECT_TRUE(checked.lines.empty());
}

// ---------------------------------------------------------------------------- TLS

sdk::TlsPolicy With3Des() {
  // Suite 0x000A is the one the expected answers name TLS_RSA_WITH_3DES_EDE_CBC_SHA, the only
  // suite ProbeHello offers.
  sdk::TlsPolicy policy = sdk::AgentTlsPolicy();
  policy.tls12Suites.push_back(0x000A);
  return policy;
}

TEST(AskPolicyTest, ChoosesAsAServerKeepingToThePolicy) {
  using sdk::TlsAuthentication;
  const ClientHello probe = ProbeHello();
  // Brace order fills version, suites, groups and pointFormats; signatureAlgorithms stay empty
  // since AskPolicy ignores them.
  ClientHello ecdheRsa{0x0303, {0xC02F}, {23}, {0}};
  ClientHello ecdheRsaX25519{0x0303, {0xC02F}, {29}, {0}};
  ClientHello ecdheRsaCompressedOnly{0x0303, {0xC02F}, {23}, {1}};
  ClientHello chacha{0x0303, {0xCCA8}, {23}, {0}};
  sdk::TlsPolicy tls13Only = sdk::AgentTlsPolicy();
  // With a 1.3 minimum and no 1.2 suites, the probe's refusal names its version rather than its
  // suites.
  tls13Only.minVersion = TLS1_3_VERSION;
  tls13Only.tls12Suites.clear();
  struct Case {
    const char* name;
    sdk::TlsPolicy policy;
    ClientHello hello;
    TlsAuthentication key;
    std::optional<std::string> suite;
    std::string refusal;
  };
  // A std::string copy of the refusal text, to compare with HelloAnswer::refusal.
  const std::string none(kNoCompatibleSuite);
  const Case cases[] = {
      {"agent, probe", sdk::AgentTlsPolicy(), probe, TlsAuthentication::kRsa, {}, none},
      {"3DES allowed, probe", With3Des(), probe, TlsAuthentication::kRsa,
       "TLS_RSA_WITH_3DES_EDE_CBC_SHA", ""},
      {"3DES allowed, ECDSA key", With3Des(), probe, TlsAuthentication::kEcdsa, {}, none},
      {"agent, ECDHE-RSA on P-256", sdk::AgentTlsPolicy(), ecdheRsa, TlsAuthentication::kRsa,
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", ""},
      {"agent, ECDHE-RSA for an ECDSA key",
       sdk::AgentTlsPolicy(),
       ecdheRsa,
       TlsAuthentication::kEcdsa,
       {},
       none},
      {"agent, only X25519",
       sdk::AgentTlsPolicy(),
       ecdheRsaX25519,
       TlsAuthentication::kRsa,
       {},
       none},
      {"agent, only compressed points",
       sdk::AgentTlsPolicy(),
       ecdheRsaCompressedOnly,
       TlsAuthentication::kRsa,
       {},
       none},
      {"agent, ChaCha20", sdk::AgentTlsPolicy(), chacha, TlsAuthentication::kRsa, {}, none},
      {"TLS 1.3 only, probe",
       tls13Only,
       probe,
       TlsAuthentication::kRsa,
       {},
       "client offered only unsupported versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloAnswer answer = AskPolicy(c.policy, c.hello, c.key);
    EXPECT_EQ(answer.suite, c.suite);
    EXPECT_EQ(answer.refusal, c.refusal);
  }
}

// Owns the key and certificate together; both OpenSSL free functions accept null, so an early
// ASSERT in MakeRsaCert still leaves a safe destructor.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Returns void because gtest's ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE.
// The certificate is signed with its own key, has serial 1, no names, and is valid for one hour
// from now.
void MakeRsaCert(KeyAndCert& out, int bits) {
  out.key = EVP_RSA_gen(static_cast<unsigned>(bits));
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600);
  X509_set_pubkey(out.cert, out.key);
  // X509_sign returns the signature's size, so anything above zero means it was signed.
  ASSERT_GT(X509_sign(out.cert, out.key, EVP_sha256()), 0);
}

TEST(AskOpenSslTest, TheLibraryUnderThePolicyRefusesWhatThePolicyDoesNotAllow) {
  // rsa_pss_rsae_sha256, rsa_pkcs1_sha256: an ECDHE suite needs a signature the server can make.
  const std::vector<uint16_t> kRsaSha256 = {0x0804, 0x0401};
  KeyAndCert probe;
  // A 1,024-bit key, the same size as the TLS check's probe key.
  ASSERT_NO_FATAL_FAILURE(MakeRsaCert(probe, 1024));
  const std::string none(kNoCompatibleSuite);
  struct Case {
    const char* name;
    ClientHello hello;
    std::optional<std::string> suite;
    std::string refusal;
  };
  const Case cases[] = {
      {"probe", ProbeHello(), {}, none},
      // The probe can see a suite being allowed: the in-memory exchange gets that far.
      {"ECDHE-RSA AES-GCM on P-256",
       {0x0303, {0xC02F}, {23}, {0}, kRsaSha256},
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       ""},
      {"ECDHE-RSA AES-GCM on X25519 only", {0x0303, {0xC02F}, {29}, {0}, kRsaSha256}, {}, none},
      {"ECDHE-RSA ChaCha20", {0x0303, {0xCCA8}, {23}, {0}, kRsaSha256}, {}, none},
      {"RSA key transport AES-GCM", {0x0303, {0x009C}, {23}, {0}, kRsaSha256}, {}, none},
  };
  // Every case runs under the agent's policy; only the hello changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<HelloAnswer> answer =
        AskOpenSsl(sdk::AgentTlsPolicy(), c.hello, probe.key, probe.cert);
    ASSERT_TRUE(answer.ok()) << answer.status();
    EXPECT_EQ(answer->suite, c.suite);
    EXPECT_EQ(answer->refusal, c.refusal);
  }
}

TEST(AskOpenSslTest, APolicyThatCannotBeAppliedIsAnError) {
  KeyAndCert probe;
  ASSERT_NO_FATAL_FAILURE(MakeRsaCert(probe, 2048));
  sdk::TlsPolicy unknown = sdk::AgentTlsPolicy();
  // A suite number the library has no name for, so applying the policy fails and AskOpenSsl
  // returns an error instead of an answer.
  unknown.tls12Suites.push_back(0x1234);
  absl::StatusOr<HelloAnswer> answer = AskOpenSsl(unknown, ProbeHello(), probe.key, probe.cert);
  EXPECT_EQ(answer.status().message(), "unknown TLS cipher suite 0x1234");
}

// PanicIfNotFipsOnly's outcome: the fatal error's text (empty when it passed) and its log.
struct TlsCheck {
  std::string fatal;
  std::vector<std::string> lines;
};

// Only FatalError is caught; any other exception propagates and fails the test. In the shown cases
// the thrown text equals the single logged line.
TlsCheck RunTlsCheck(const sdk::TlsPolicy& policy) {
  testing_util::LogCapture log;
  TlsCheck check;
  try {
    PanicIfNotFipsOnly(policy);
  } catch (const control::FatalError& e) {
    check.fatal = e.what();
  }
  check.lines = log.Messages();
  return check;
}

TEST(PanicIfNotFipsOnlyTest, TheAgentPolicyPassesAndWeakerOnesAreFatal) {
  TlsCheck agent = RunTlsCheck(sdk::AgentTlsPolicy());
  EXPECT_EQ(agent.fatal, "");
  EXPECT_THAT(
      agent.lines,
      ::testing::ElementsAre("using the FIPS crypto build (OpenSSL 3) and FIPS-only TLS settings"));

  const std::string allowed =
      "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in FIPS mode!";
  TlsCheck weak = RunTlsCheck(With3Des());
  EXPECT_EQ(weak.fatal, allowed);
  EXPECT_THAT(weak.lines, ::testing::ElementsAre(allowed));

  // Unlike the AskPolicy case, the 1.2 suites are kept, and the refusal still names the versions.
  sdk::TlsPolicy tls13Only = sdk::AgentTlsPolicy();
  tls13Only.minVersion = TLS1_3_VERSION;
  const std::string other =
      "unable to verify fips mode, received other error: client offered only unsupported "
      "versions";
  TlsCheck strict = RunTlsCheck(tls13Only);
  EXPECT_EQ(strict.fatal, other);
  EXPECT_THAT(strict.lines, ::testing::ElementsAre(other));

  sdk::TlsPolicy broken = sdk::AgentTlsPolicy();
  // A group name the library cannot use makes the server setup fail; only the message's start is
  // fixed, so the test uses StartsWith.
  broken.groups = {"no-such-group"};
  TlsCheck unusable = RunTlsCheck(broken);
  EXPECT_THAT(unusable.fatal, StartsWith("unable to verify fips mode, received other error: "
                                         "no TLS group of no-such-group"));
}

// ---------------------------------------------------------------------------- FIPS provider

// A stand-in FIPS provider with no algorithms: enough for the lookup to find one.
int FakeFipsInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  // A dispatch table holding only its zero terminator, so the provider offers no functions; it is
  // static so the pointer outlives the call.
  static const OSSL_DISPATCH kNone[] = {{0, nullptr}};
  *out = kNone;
  *provctx = nullptr;
  // 1 tells OpenSSL the provider initialised.
  return 1;
}

// Each test gets its own library context, so provider loads and default properties never touch the
// process's context.
struct LibCtx {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  ~LibCtx() { OSSL_LIB_CTX_free(ctx); }
};

TEST(UseFipsProviderTest, WithoutAProviderNothingChanges) {
  testing_util::TempDir modules("ensurefips-modules");  // a module directory without fips.so
  LibCtx lib;
  // The search path points at an empty directory, so a lookup by name finds no fips module.
  ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(lib.ctx, modules.path().c_str()), 1);
  OSSL_PROVIDER* loaded = nullptr;
  EXPECT_EQ(UseFipsProvider(lib.ctx, &loaded), FipsProvider::kAbsent);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(lib.ctx), 0);
  EXPECT_EQ(OSSL_PROVIDER_available(lib.ctx, "fips"), 0);
}

TEST(UseFipsProviderTest, AProviderFoundBecomesTheDefault) {
  LibCtx lib;
  // Registers FakeFipsInit as a built-in "fips" in this context only, so a load by name succeeds
  // without any module file.
  ASSERT_EQ(OSSL_PROVIDER_add_builtin(lib.ctx, "fips", &FakeFipsInit), 1);
  OSSL_PROVIDER* loaded = nullptr;
  EXPECT_EQ(UseFipsProvider(lib.ctx, &loaded), FipsProvider::kLoaded);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(loaded), "fips");
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(lib.ctx), 1);
  // Once on (as after a configuration that loads it), it is found on and not loaded again.
  OSSL_PROVIDER* again = nullptr;
  // The second call finds FIPS already the default and reports kConfigured, handing back nothing;
  // the first handle still belongs to the test.
  EXPECT_EQ(UseFipsProvider(lib.ctx, &again), FipsProvider::kConfigured);
  EXPECT_EQ(again, nullptr);
  // Unloaded by the holder, as the header asks, before LibCtx frees the context.
  OSSL_PROVIDER_unload(loaded);
}

// ---------------------------------------------------------------------------- the whole check

TEST(CompliantDeathTest, AnExecutableThatCannotBeExaminedEndsTheProcessWithStatus1) {
  testing_util::TempDir dir("ensurefips");
  const std::string script = dir.Path("script");
  testing_util::WriteFile(script, "#!/bin/sh\n");
  const std::string toScript = dir.Path("to-script");
  std::filesystem::create_symlink(script, toScript);
  const std::string toNothing = dir.Path("to-nothing");
  std::filesystem::create_symlink(dir.Path("gone"), toNothing);
  struct Case {
    std::string link;
    std::string message;
  };
  // A missing link, a link to a missing file, and a link to a script; the dangling case matches
  // only up to ": ", leaving the system's error text unchecked.
  const Case cases[] = {
      {dir.Path("no-link"),
       "could not find target of \"" + dir.Path("no-link") + "\": \"no such file or directory\""},
      {toNothing, "could not open \"" + dir.Path("gone") + "\" for FIPS compliance check: "},
      {toScript, "FIPS compliance check failed: could not parse \"" + script +
                     "\" as ELF executable: bad magic number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Each call runs in a child process; the designated initialiser leaves the policy and libctx
    // at their defaults.
    EXPECT_EXIT(Compliant({.exeLink = c.link}), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(c.message));
  }
}

// The small program built for this test: the whole check with 3DES still allowed, under a
// process entry like the agent's.
TEST(CompliantDeathTest, AProgramWhoseTlsSettingsAllow3DesStopsAtStart) {
  // TOLVEX_BINARY_DIR must name the build tree that holds the weak program.
  const char* binaryDir = std::getenv("TOLVEX_BINARY_DIR");
  ASSERT_NE(binaryDir, nullptr);
  const std::string program =
      std::string(binaryDir) + "/agent/common/ensurefips/ensurefips_weak_tls_program";
  // 2>&1 merges stderr into the pipe, so lines on either stream are read.
  FILE* out = popen((program + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reads until fread returns 0 at end of file.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), out)) > 0;) text.append(buf, n);
  // pclose returns the wait status, which the macros below decode.
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  // Status 2 is a FatalError reaching the process entry, unlike the build check's status 1.
  EXPECT_EQ(WEXITSTATUS(status), 2) << text;
  // "found " shows the build check ran first; the missing success line shows the TLS check did not
  // pass.
  EXPECT_THAT(text, HasSubstr("found "));
  EXPECT_THAT(text, HasSubstr("cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not "
                              "in FIPS mode!"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("FIPS-only TLS settings")));
}

}  // namespace
}  // namespace tolvex::ensurefips
