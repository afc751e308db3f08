/*
 * Builds one process-wide two-level certificate authority with a self-signed root and an
 * intermediate signed by the root, keeping only their keys and PEM text. Leaves are issued on
 * demand and signed by the intermediate, which is parsed from its PEM again for each leaf. Any
 * OpenSSL or key-generation failure throws std::runtime_error through Check, which fails the test.
 * The file also provides PKCS#1 key PEM output and a builder for unsigned JWTs, which ParseJwt
 * accepts because it never checks signatures.
 */
#include "sdk/common/auth/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace tolvex::sdk::auth::fakes {
namespace {

void Check(bool ok, const char* what) {
  // Every failure message starts with "test pki: " followed by the step that failed.
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

RSAPrivateKey NewKey(int bits) {
  absl::StatusOr<RSAPrivateKey> key = RSAPrivateKey::Generate(bits);
  Check(key.ok(), "key generation");
  return *key;
}

std::string CertPem(X509* cert) {
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the returned
  // string before the unique_ptr frees the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddText(X509_NAME* name, const char* field, const std::string& value) {
  Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        "subject entry");
}

// One counter for every certificate in the process. The constructor, which runs once inside
// Shared, makes the first two certificates, so the root gets serial 1, the intermediate 2, and
// leaves 3 onward.
std::atomic<long> g_serial{1};

// A certificate for `subject_key` named `subject`, issued by `issuer` (self-signed when null).
X509* MakeCert(X509_NAME* subject, const RSAPrivateKey& subject_key, X509* issuer,
               const RSAPrivateKey& issuer_key, bool ca) {
  X509* cert = X509_new();
  Check(cert != nullptr, "x509 new");
  // The version is zero-based, so 2 means X.509 v3, which is needed for the basic-constraints
  // extension.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial++);
  // The certificate is valid from one hour before now until 365 days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert, subject_key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate gives the extension context; a self-signed certificate is its own
  // issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  Check(ext != nullptr, "basic constraints");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy of the extension, so this one is freed here.
  X509_EXTENSION_free(ext);
  // The certificate is signed with issuer_key; for the root, the caller passes root_key_ as both
  // subject and issuer key. The caller owns the result and must X509_free it.
  Check(X509_sign(cert, issuer_key.get(), EVP_sha256()) > 0, "sign certificate");
  return cert;
}

X509* ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  Check(cert != nullptr, "parse certificate");
  return cert;
}

// Standard base64 turned into the URL alphabet ('+' becomes '-', '/' becomes '_') with the '='
// padding removed, as JWT parts carry it.
std::string Base64Url(std::string_view data) {
  std::string b64 = Base64Encode(data);
  std::string out;
  for (char c : b64) {
    if (c == '=') continue;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace

const TestPki& TestPki::Shared() {
  // Function-local static initialisation runs once even under concurrent calls. The object is
  // never destroyed, so returned references stay valid until the process exits.
  static const TestPki* pki = new TestPki();
  return *pki;
}

TestPki::TestPki()
    : root_key_(NewKey(2048)), intermediate_key_(NewKey(2048)), leaf_key_(NewKey(2048)) {
  X509_NAME* root_name = X509_NAME_new();
  AddText(root_name, "CN", "Test Root CA");
  X509* root = MakeCert(root_name, root_key_, nullptr, root_key_, true);
  X509_NAME_free(root_name);
  root_pem_ = CertPem(root);

  X509_NAME* intermediate_name = X509_NAME_new();
  AddText(intermediate_name, "CN", "Test Intermediate CA");
  X509* intermediate = MakeCert(intermediate_name, intermediate_key_, root, root_key_, true);
  X509_NAME_free(intermediate_name);
  intermediate_pem_ = CertPem(intermediate);
  X509_free(intermediate);
  // Only the PEM text outlives the constructor, which is why Issue parses the intermediate again.
  X509_free(root);
}

TestLeaf TestPki::IssueLeaf(const std::optional<std::string>& tenancy, bool fresh_key) const {
  std::vector<SubjectUnit> units;
  // The units are in a fixed order: instance, then the tenant if one is given, then compartment.
  units.push_back({"zvk-instance:zrid1.instance.zr1.tac.test"});
  if (tenancy) units.push_back({"zvk-tenant:" + *tenancy});
  units.push_back({"zvk-compartment:zrid1.compartment.zr1..test"});
  return Issue(units, fresh_key ? NewKey(2048) : leaf_key_);
}

TestLeaf TestPki::IssueLeafWithUnits(const std::vector<SubjectUnit>& units) const {
  return Issue(units, leaf_key_);
}

TestLeaf TestPki::Issue(const std::vector<SubjectUnit>& units, const RSAPrivateKey& key) const {
  X509_NAME* name = X509_NAME_new();
  // The subject is built as CN first, then one OU per unit in the given order, then O.
  AddText(name, "CN", "test instance");
  for (const SubjectUnit& unit : units) {
    if (unit.as_octet_string) {
      X509_NAME_ENTRY* entry =
          X509_NAME_ENTRY_create_by_NID(nullptr, NID_organizationalUnitName, V_ASN1_OCTET_STRING,
                                        reinterpret_cast<const unsigned char*>(unit.value.data()),
                                        static_cast<int>(unit.value.size()));
      Check(entry != nullptr, "octet string entry");
      // X509_NAME_add_entry stores its own copy of the entry, so the local entry is freed right
      // after.
      X509_NAME_add_entry(name, entry, -1, 0);
      X509_NAME_ENTRY_free(entry);
    } else {
      AddText(name, "OU", unit.value);
    }
  }
  AddText(name, "O", "Test Cloud");
  X509* intermediate = ParsePem(intermediate_pem_);
  X509* cert = MakeCert(name, key, intermediate, intermediate_key_, false);
  X509_NAME_free(name);
  X509_free(intermediate);

  TestLeaf leaf;
  leaf.cert_pem = CertPem(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 over the certificate gives 20 bytes, which become 59 characters such as "ab:cd:…".
  Check(X509_digest(cert, EVP_sha1(), digest, &len) == 1, "fingerprint");
  X509_free(cert);
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (i > 0) leaf.fingerprint.push_back(':');
    // The high nibble is written before the low one, so byte 0x3f becomes "3f".
    leaf.fingerprint.push_back(kHex[digest[i] >> 4]);
    leaf.fingerprint.push_back(kHex[digest[i] & 0xf]);
  }
  leaf.key = key;
  leaf.key_pem = Pkcs1Pem(key);
  return leaf;
}

std::string Pkcs1Pem(const RSAPrivateKey& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The traditional writer emits an RSA key as an unencrypted "RSA PRIVATE KEY" (PKCS#1) block,
  // since no cipher is passed.
  Check(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string MakeJwt(const std::string& payload_json) {
  // The signature part is just the base64url of a fixed word, so these tokens are usable only
  // where signatures are not checked, as in ParseJwt.
  return Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(payload_json) + "." +
         Base64Url("signature");
}

}  // namespace tolvex::sdk::auth::fakes
