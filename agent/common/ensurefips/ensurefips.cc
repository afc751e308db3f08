/*
 * Checks that the running agent uses FIPS-only cryptography, then ends the process or throws a
 * fatal error when it cannot show that. Compliant makes the OpenSSL FIPS provider the default
 * where one exists, resolves the executable through its link, maps it read-only and counts ELF
 * symbols carrying a marker, only logging the count. It then makes a throwaway RSA key and
 * self-signed certificate and asks whether a fixed client hello would get a cipher suite: first
 * from the policy's own suite list (AskPolicy), then from a real OpenSSL server context configured
 * with the policy (AskOpenSsl) fed that hello as raw bytes. Any suite chosen, or any refusal other
 * than kNoCompatibleSuite, is fatal.
 */
#include "agent/common/ensurefips/ensurefips.h"

#include <elf.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"

namespace tolvex::ensurefips {
namespace {

// ---- ELF ----

template <typename T>
bool ReadAt(std::string_view data, uint64_t offset, T& out) {
  // Written as a subtraction so a huge offset cannot overflow; e.g. with 100 bytes, offset 96 and
  // an 8-byte T, 100 - 96 = 4 < 8 fails.
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

// The outer status fails only on a broken header layout; a file whose symbols cannot be counted
// (none, or malformed) gives an OK outer status holding an inner error, and the caller treats the
// two levels differently.
template <typename Ehdr, typename Shdr, typename Sym>
absl::StatusOr<absl::StatusOr<int64_t>> CountIn(std::string_view data, std::string_view marker) {
  Ehdr header;
  if (!ReadAt(data, 0, header)) return absl::InvalidArgumentError("truncated ELF header");
  if (header.e_shnum == 0) return absl::StatusOr<int64_t>(absl::NotFoundError("no symbol section"));
  if (header.e_shentsize != sizeof(Shdr)) {
    return absl::InvalidArgumentError("unexpected section header size");
  }
  const uint64_t count = header.e_shnum;
  // Dividing instead of multiplying count by the header size keeps a huge e_shnum from wrapping
  // past the check.
  if (header.e_shoff > data.size() || (data.size() - header.e_shoff) / sizeof(Shdr) < count) {
    return absl::InvalidArgumentError("section headers out of the file");
  }
  auto section = [&](uint64_t i) {
    Shdr shdr;
    // The result of ReadAt is not checked here because every index passed in is below `count`,
    // which the check above keeps inside the file.
    ReadAt(data, header.e_shoff + i * sizeof(Shdr), shdr);
    return shdr;
  };
  for (uint64_t i = 0; i < count; ++i) {
    // Only the first SHT_SYMTAB section is counted; the function returns from inside the loop.
    const Shdr symtab = section(i);
    if (symtab.sh_type != SHT_SYMTAB) continue;
    // sh_link names the string table; it must be a valid section index before section() reads it.
    if (symtab.sh_link >= count || symtab.sh_entsize != sizeof(Sym)) {
      return absl::StatusOr<int64_t>(absl::DataLossError("malformed symbol section"));
    }
    const Shdr strtab = section(symtab.sh_link);
    if (symtab.sh_offset > data.size() || data.size() - symtab.sh_offset < symtab.sh_size ||
        strtab.sh_offset > data.size() || data.size() - strtab.sh_offset < strtab.sh_size) {
      return absl::StatusOr<int64_t>(absl::DataLossError("symbol section out of the file"));
    }
    const std::string_view names = data.substr(strtab.sh_offset, strtab.sh_size);
    int64_t found = 0;
    // Entry 0 is the reserved null symbol.
    for (uint64_t offset = sizeof(Sym); offset + sizeof(Sym) <= symtab.sh_size;
         offset += sizeof(Sym)) {
      Sym sym;
      ReadAt(data, symtab.sh_offset + offset, sym);
      if (sym.st_name >= names.size()) {
        return absl::StatusOr<int64_t>(absl::DataLossError("symbol name out of its table"));
      }
      std::string_view name = names.substr(sym.st_name);
      // A name without a terminating NUL runs to the end of the table, since find gives npos and
      // substr takes the rest.
      name = name.substr(0, name.find('\0'));
      if (name.find(marker) != std::string_view::npos) ++found;
    }
    return absl::StatusOr<int64_t>(found);
  }
  return absl::StatusOr<int64_t>(absl::NotFoundError("no symbol section"));
}

// A read-only mapping of a whole file, released at the end of its scope.
class Mapping {
 public:
  // An empty file gives a null mapping with empty data, because mmap rejects a zero length.
  static absl::StatusOr<Mapping> Of(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0) return base::ErrnoError("stat", path);
    if (!S_ISREG(st.st_mode)) return absl::InvalidArgumentError("not a regular file");
    if (st.st_size == 0) return Mapping(nullptr, 0);
    void* at = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return base::ErrnoError("mmap", path);
    return Mapping(at, static_cast<size_t>(st.st_size));
  }
  // Nulls the source so only one object ever unmaps; StatusOr needs this move to return a Mapping.
  Mapping(Mapping&& other) noexcept
      : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (at_ != nullptr) munmap(at_, size_);
  }
  std::string_view data() const {
    return at_ == nullptr ? std::string_view() : std::string_view(static_cast<char*>(at_), size_);
  }

 private:
  Mapping(void* at, size_t size) : at_(at), size_(size) {}
  void* at_;
  size_t size_;
};

// ---- TLS ----

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The text of OpenSSL's oldest queued error, or `fallback`; empties the queue.
std::string OpenSslError(std::string_view fallback) {
  // Takes the earliest queued code, then drops the rest, so a later check never sees stale errors
  // from this failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  // Falls back to the hex code when OpenSSL has no reason text for it.
  return reason != nullptr ? std::string(reason) : absl::StrFormat("OpenSSL error %#lx", code);
}

// Maps a policy group name, in any of its aliases, to its wire id; 0 means unknown, and AskPolicy
// never counts 0 as shared.
uint16_t GroupId(std::string_view name) {
  if (name == "P-256" || name == "prime256v1" || name == "secp256r1") return 23;
  if (name == "P-384" || name == "secp384r1") return 24;
  if (name == "P-521" || name == "secp521r1") return 25;
  if (name == "X25519") return 29;
  if (name == "X448") return 30;
  return 0;
}

// The TLS record of `hello`: a handshake message with the extensions that choosing a suite
// reads (groups, point formats, signature algorithms), a random of its own and no session.
std::string EncodeHello(const ClientHello& hello) {
  std::string body;
  // u8 keeps the low byte; u16 and u24 write big-endian, e.g. u16(0x1234) appends 0x12 then 0x34.
  auto u8 = [](std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xff)); };
  auto u16 = [&](std::string& out, unsigned v) {
    u8(out, v >> 8);
    u8(out, v);
  };
  auto u24 = [&](std::string& out, size_t v) {
    u8(out, static_cast<unsigned>(v >> 16));
    u16(out, static_cast<unsigned>(v & 0xffff));
  };
  u16(body, hello.version);
  unsigned char random[32] = {};
  RAND_bytes(random, sizeof(random));
  body.append(reinterpret_cast<const char*>(random), sizeof(random));
  u8(body, 0);  // no session id
  // Length in bytes of the suite list, two per suite.
  u16(body, static_cast<unsigned>(2 * hello.suites.size()));
  for (uint16_t suite : hello.suites) u16(body, suite);
  u8(body, 1);  // compression methods: null only
  u8(body, 0);
  std::string extensions;
  if (!hello.groups.empty()) {
    u16(extensions, 0x000a);
    // Extension length covers the 2-byte list length plus the list; one group gives 00 0a 00 04 00
    // 02 00 17.
    u16(extensions, static_cast<unsigned>(2 + 2 * hello.groups.size()));
    u16(extensions, static_cast<unsigned>(2 * hello.groups.size()));
    for (uint16_t group : hello.groups) u16(extensions, group);
  }
  if (!hello.pointFormats.empty()) {
    u16(extensions, 0x000b);
    // One count byte plus one byte per format.
    u16(extensions, static_cast<unsigned>(1 + hello.pointFormats.size()));
    u8(extensions, static_cast<unsigned>(hello.pointFormats.size()));
    for (uint8_t format : hello.pointFormats) u8(extensions, format);
  }
  if (!hello.signatureAlgorithms.empty()) {
    u16(extensions, 0x000d);
    u16(extensions, static_cast<unsigned>(2 + 2 * hello.signatureAlgorithms.size()));
    u16(extensions, static_cast<unsigned>(2 * hello.signatureAlgorithms.size()));
    for (uint16_t algorithm : hello.signatureAlgorithms) u16(extensions, algorithm);
  }
  // An extension is left out when its list is empty, so ProbeHello's empty signature algorithms
  // add nothing. For ProbeHello the extensions take 14 bytes, the body 57, the handshake 61 and
  // the record 66.
  u16(body, static_cast<unsigned>(extensions.size()));
  body += extensions;
  std::string handshake;
  u8(handshake, 1);  // client_hello
  u24(handshake, body.size());
  handshake += body;
  std::string record;
  u8(record, 22);  // handshake
  u16(record, 0x0301);
  u16(record, static_cast<unsigned>(handshake.size()));
  return record + handshake;
}

// Admits the probe's own certificate key whatever its size (its size is not what the check
// asks) and leaves every other decision to OpenSSL's own rule for the security level.
struct ProbeSecurity {
  using Callback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
  // The security callback the context had before Decide replaced it.
  Callback fallback = nullptr;
  static int Decide(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                    void* ex) {
    // Accepts the end-entity key check outright; every other operation goes to the saved callback.
    if (op == SSL_SECOP_EE_KEY) return 1;
    // The ProbeSecurity is found through the context's ex data when the call has a context,
    // otherwise through the connection's.
    auto* self = static_cast<ProbeSecurity*>(ctx != nullptr ? SSL_CTX_get0_security_ex_data(ctx)
                                                            : SSL_get0_security_ex_data(ssl));
    return self->fallback(ssl, ctx, op, bits, nid, other, ex);
  }
};

// A fresh RSA key of `bits` bits from the implementations that `query` selects.
Owned<EVP_PKEY> RsaKey(int bits, const char* query) {
  // Any failure along the chain yields null; the context is freed by Owned either way.
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", query));
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// The probe's key and certificate, as loaded back from their PEM forms (PKCS#1 for the key).
struct Probe {
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
};

absl::StatusOr<Probe> MakeProbe() {
  // The probe key is deliberately weak: made outside the FIPS provider when that is the
  // default ("-fips" drops it from the query). Where FIPS is the only source of RSA keys a
  // 1,024-bit one cannot be made; the size of the key does not change which suites fit it.
  Owned<EVP_PKEY> key = RsaKey(1024, "-fips");
  if (key == nullptr) {
    // Cleared so that a failure of the 2048-bit attempt is reported with its own error, not the
    // first attempt's.
    ERR_clear_error();
    key = RsaKey(2048, nullptr);
  }
  if (key == nullptr) return absl::InternalError(OpenSslError("cannot generate an RSA key"));
  Owned<X509> cert(X509_new());
  // Serial 1 and both validity times set from time 0; the certificate is signed with its own key
  // using SHA-256.
  if (cert == nullptr || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), 0) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return absl::InternalError(OpenSslError("cannot create the certificate"));
  }
  // Key material only ever in secure memory, cleared when it is freed.
  Owned<BIO> certPem(BIO_new(BIO_s_secmem()));
  Owned<BIO> keyPem(BIO_new(BIO_s_secmem()));
  if (certPem == nullptr || keyPem == nullptr ||
      PEM_write_bio_X509(certPem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return absl::InternalError(OpenSslError("cannot encode the certificate and its key"));
  }
  Probe probe;
  // The probe keeps the reloaded copies; the generated key and certificate are freed when this
  // function returns.
  probe.cert.reset(PEM_read_bio_X509(certPem.get(), nullptr, nullptr, nullptr));
  probe.key.reset(PEM_read_bio_PrivateKey(keyPem.get(), nullptr, nullptr, nullptr));
  if (probe.cert == nullptr || probe.key == nullptr) {
    return absl::InternalError(OpenSslError("cannot load the certificate and its key"));
  }
  return probe;
}

// A HelloAnswer holds either the chosen suite's name or the refusal text, never both.
HelloAnswer Allowed(std::string_view suite) { return HelloAnswer{std::string(suite), ""}; }
HelloAnswer Refused(std::string_view reason) {
  return HelloAnswer{std::nullopt, std::string(reason)};
}

[[noreturn]] void Exit(int status) {
  // Each message must be in the file before the process ends.
  logger::CloseLogger();
  // std::exit does not unwind the stack, so the logger is closed explicitly first.
  std::exit(status);
}

}  // namespace

absl::StatusOr<absl::StatusOr<int64_t>> CountSymbols(std::string_view data,
                                                     std::string_view marker) {
  // The EI_NIDENT check also guarantees that data[EI_DATA] and data[EI_CLASS] below are in range.
  if (data.size() < EI_NIDENT || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
    return absl::InvalidArgumentError("bad magic number");
  }
  // Big-endian files are rejected as unparseable; only the host byte order is read.
  if (data[EI_DATA] != ELFDATA2LSB) {
    return absl::InvalidArgumentError("not a little-endian ELF file");
  }
  switch (data[EI_CLASS]) {
    case ELFCLASS64:
      return CountIn<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(data, marker);
    case ELFCLASS32:
      return CountIn<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(data, marker);
    default:
      return absl::InvalidArgumentError("unknown ELF class");
  }
}

absl::Status CheckCompliance(const std::string& path, int fd) {
  absl::StatusOr<Mapping> mapping = Mapping::Of(fd, path);
  // A mapping failure is folded into the outer error, so it is reported the same way as an
  // unparseable file.
  absl::StatusOr<absl::StatusOr<int64_t>> count =
      mapping.ok() ? CountSymbols(mapping->data(), kSymbolMarker) : mapping.status();
  // Only a file that cannot be mapped or parsed fails the check; every symbol count, zero
  // included, is only logged.
  if (!count.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("could not parse ", base::Quote(path),
                     " as ELF executable: ", base::ErrorText(count.status())));
  }
  if (!count->ok()) {
    TLOG(
        "could not count BoringCrypto symbols in {}: {}. Likely the binary has been stripped of "
        "symbols.",
        base::Quote(path), base::ErrorText(count->status()));
  } else if (**count > 0) {
    TLOG("found {} BoringCrypto symbols", **count);
  } else {
    TLOG("too few BoringCrypto symbols found. Likely the binary has been stripped of symbols.");
  }
  return absl::OkStatus();
}

// One suite, one group (23, which GroupId gives for "P-256"), point format 0 and no signature
// algorithms.
ClientHello ProbeHello() {
  return ClientHello{.version = 0x0303,
                     .suites = {0x000A},
                     .groups = {23},
                     .pointFormats = {0},
                     .signatureAlgorithms = {}};
}

HelloAnswer AskPolicy(const sdk::TlsPolicy& policy, const ClientHello& hello,
                      sdk::TlsAuthentication authentication) {
  if (hello.version < policy.minVersion) {
    return Refused("client offered only unsupported versions");
  }
  // Generic so it serves both the uint16_t lists and the uint8_t point formats.
  auto offered = [](const auto& list, auto value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  const bool sharedGroup =
      std::any_of(policy.groups.begin(), policy.groups.end(), [&](const std::string& g) {
        const uint16_t id = GroupId(g);
        return id != 0 && offered(hello.groups, id);
      });
  // A client without the point formats extension takes uncompressed points.
  const bool uncompressed = hello.pointFormats.empty() || offered(hello.pointFormats, 0);
  // Walks the policy's suites in policy order and picks the first that the hello offers and that
  // matches `authentication`; ids with no known suite are skipped. An ECDHE suite also needs a
  // group both sides know and uncompressed points.
  for (uint16_t id : policy.tls12Suites) {
    const sdk::TlsSuite* suite = sdk::FindTlsSuite(id);
    if (suite == nullptr || !offered(hello.suites, id)) continue;
    if (suite->authentication != authentication) continue;
    if (suite->keyExchange == sdk::TlsKeyExchange::kEcdhe && !(sharedGroup && uncompressed)) {
      continue;
    }
    return Allowed(suite->name);
  }
  return Refused(kNoCompatibleSuite);
}

absl::StatusOr<HelloAnswer> AskOpenSsl(const sdk::TlsPolicy& policy, const ClientHello& hello,
                                       EVP_PKEY* key, X509* cert) {
  // Cleared first so the error examined after the handshake comes from this handshake alone.
  ERR_clear_error();
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return absl::InternalError(OpenSslError("cannot create a TLS context"));
  if (absl::Status applied = sdk::ApplyTlsPolicy(ctx.get(), policy); !applied.ok()) {
    return applied;
  }
  // Saves the context's own callback, set up by ApplyTlsPolicy, before Decide replaces it; the
  // security object lives only for this call.
  ProbeSecurity security{SSL_CTX_get_security_callback(ctx.get())};
  SSL_CTX_set0_security_ex_data(ctx.get(), &security);
  // Installed before the certificate and key are loaded, so the key check those loads make is
  // answered by Decide.
  SSL_CTX_set_security_callback(ctx.get(), &ProbeSecurity::Decide);
  if (SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    return absl::InternalError(OpenSslError("cannot load the certificate"));
  }
  Owned<SSL> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    // Until SSL_set_bio takes them, the BIOs belong to this function and are freed here.
    BIO_free(in);
    BIO_free(out);
    return absl::InternalError(OpenSslError("cannot create a TLS server"));
  }
  SSL_set_bio(ssl.get(), in, out);  // the server owns both from here
  const std::string record = EncodeHello(hello);
  // The whole client hello is queued before the handshake starts, so a single SSL_do_handshake
  // call reads it and answers.
  BIO_write(in, record.data(), static_cast<int>(record.size()));
  SSL_set_accept_state(ssl.get());
  const int rc = SSL_do_handshake(ssl.get());
  const int error = SSL_get_error(ssl.get(), rc);
  HelloAnswer answer;
  // WANT_READ after reading the hello means the server accepted it and chose a suite.
  if (error == SSL_ERROR_WANT_READ || rc == 1) {
    // The server hello is out and the server waits for the client's key exchange.
    const SSL_CIPHER* chosen = SSL_get_pending_cipher(ssl.get());
    if (chosen == nullptr) chosen = SSL_get_current_cipher(ssl.get());
    answer.suite = chosen != nullptr ? SSL_CIPHER_standard_name(chosen) : "unknown";
  } else {
    // Peeks rather than pops, so OpenSslError can still read the same code for the text when the
    // reason is something else.
    const unsigned long code = ERR_peek_error();
    answer.refusal = ERR_GET_REASON(code) == SSL_R_NO_SHARED_CIPHER
                         ? std::string(kNoCompatibleSuite)
                         : OpenSslError("the handshake failed");
  }
  ERR_clear_error();
  return answer;
}

void PanicIfNotFipsOnly(const sdk::TlsPolicy& policy) {
  absl::StatusOr<Probe> probe = MakeProbe();
  // Without a probe no handshake can be tried, so the check cannot be done at all.
  if (!probe.ok()) throw control::FatalError(base::ErrorText(probe.status()));
  const ClientHello hello = ProbeHello();
  // The settings are asked as well as the library built with them: this OpenSSL has no 3DES
  // suites at all, and settings that name one are wrong whichever library runs them.
  HelloAnswer answer = AskPolicy(policy, hello, sdk::TlsAuthentication::kRsa);
  if (!answer.suite) {
    absl::StatusOr<HelloAnswer> library =
        AskOpenSsl(policy, hello, probe->key.get(), probe->cert.get());
    // OpenSSL is asked only when the policy list found no suite. A library failure becomes a
    // refusal with its text, which the check below treats as fatal.
    if (!library.ok()) {
      answer = Refused(base::ErrorText(library.status()));
    } else if (library->suite || answer.refusal == kNoCompatibleSuite) {
      answer = *std::move(library);
    }
  }
  if (answer.suite) {
    TLOG("cipher suite {} was allowed - we're not in FIPS mode!", *answer.suite);
    throw control::FatalError(
        absl::StrCat("cipher suite ", *answer.suite, " was allowed - we're not in FIPS mode!"));
  }
  // Any refusal other than kNoCompatibleSuite means the test failed to run, not that FIPS holds.
  if (answer.refusal != kNoCompatibleSuite) {
    TLOG("unable to verify fips mode, received other error: {}", answer.refusal);
    throw control::FatalError(
        absl::StrCat("unable to verify fips mode, received other error: ", answer.refusal));
  }
  TLOG("using the FIPS crypto build (OpenSSL 3) and FIPS-only TLS settings");
}

FipsProvider UseFipsProvider(OSSL_LIB_CTX* libctx, OSSL_PROVIDER** loaded) {
  *loaded = nullptr;
  // Already on from configuration: the provider is available and FIPS is the default, and `loaded`
  // stays null.
  if (EVP_default_properties_is_fips_enabled(libctx) == 1 &&
      OSSL_PROVIDER_available(libctx, "fips") == 1) {
    return FipsProvider::kConfigured;
  }
  // Loads with fallbacks kept, so the other providers stay usable next to it.
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(libctx, "fips", 1);
  if (provider == nullptr) {
    ERR_clear_error();
    return FipsProvider::kAbsent;
  }
  // A provider that cannot be made the default is unloaded and reported as absent.
  if (EVP_default_properties_enable_fips(libctx, 1) != 1) {
    ERR_clear_error();
    OSSL_PROVIDER_unload(provider);
    return FipsProvider::kAbsent;
  }
  *loaded = provider;
  return FipsProvider::kLoaded;
}

void Compliant(const ComplianceOptions& options) {
  // Held for the life of the process: every later fetch goes through it.
  static OSSL_PROVIDER* fips = nullptr;
  switch (UseFipsProvider(options.libctx, &fips)) {
    case FipsProvider::kConfigured:
      TLOG("OpenSSL FIPS provider: on, from the OpenSSL configuration");
      break;
    case FipsProvider::kLoaded:
      TLOG("OpenSSL FIPS provider: found and made the default");
      break;
    case FipsProvider::kAbsent:
      TLOG("OpenSSL FIPS provider: none on this system, the default provider serves");
      break;
  }
  char target[PATH_MAX];
  // One byte is kept spare, and readlink adds no NUL, so the string is built from the returned
  // length.
  const ssize_t n = readlink(options.exeLink.c_str(), target, sizeof(target) - 1);
  if (n < 0) {
    TLOG("could not find target of {}: {}", base::Quote(options.exeLink),
         base::Quote(base::ErrnoText(errno)));
    Exit(1);
  }
  const std::string path(target, static_cast<size_t>(n));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TLOG("could not open {} for FIPS compliance check: {}", base::Quote(path),
         base::ErrorText(base::ErrnoError("open", path)));
    Exit(1);
  }
  absl::Status build = CheckCompliance(path, fd);
  // The mapping has already been released inside CheckCompliance, so the descriptor can be closed
  // now.
  close(fd);
  if (!build.ok()) {
    TLOG("FIPS compliance check failed: {}", base::ErrorText(build));
    Exit(1);
  }
  // The TLS check runs only after the build check passes; it dereferences the policy, so it must
  // not be null.
  PanicIfNotFipsOnly(*options.policy);
}

}  // namespace tolvex::ensurefips
