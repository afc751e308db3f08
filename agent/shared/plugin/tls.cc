/*
 * Produces the TLS material for the plugin server. GenerateServerCertificate makes a fresh
 * self-signed P-521 certificate and key, ParseClientCertPool keeps only the parsable certificates
 * of a PEM bundle, and MutualTlsCredentials combines a server certificate with such a pool into
 * gRPC credentials that demand a verified client certificate. OpenSSL objects live in unique_ptrs
 * that call their matching free functions, so every early error return releases what was already
 * made.
 */
#include "agent/shared/plugin/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "absl/strings/str_cat.h"

namespace tolvex::shared {
namespace {

// Lets unique_ptr call an OpenSSL free function that is given as a template argument.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// The error text of what OpenSSL last reported, emptying its queue.
absl::Status OpenSslError(std::string_view what) {
  // Only the first queued code is turned into text, and ERR_clear_error drops the rest so a later
  // call does not report them. With an empty queue, the message is just what.
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return absl::InternalError(absl::StrCat(std::string(what), code != 0 ? ": " : "", buf));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the bytes are copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is set as both issuer and subject, which lets "hash" compute the subject key
  // identifier from the certificate's own public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

absl::StatusOr<ServerCertificate> GenerateServerCertificate(
    std::string_view organization, std::chrono::system_clock::time_point now) {
  // Returns null on failure, which OpenSslError turns into an error status.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (key == nullptr) return OpenSslError("generating the P-521 key");
  X509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return OpenSslError("creating the certificate");
  }

  BnPtr serial(BN_new());
  // 128 random bits with no forced top or bottom bit, stored as the certificate's serial number.
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSslError("making the serial number");
  }

  // Backdated by 30 seconds, so a peer whose clock runs slightly behind still finds the
  // certificate valid.
  const time_t notBefore = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(30));
  // 262,980 × 3,600 = 946,728,000 seconds, added to notBefore to give notAfter.
  const long validity = 262980L * 3600L;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), notBefore, 0, validity) == nullptr) {
    return OpenSslError("setting the validity");
  }

  NamePtr name(X509_NAME_new());
  std::string org(organization);
  // The same name serves as subject and issuer, with O taken from organization and CN fixed to
  // localhost.
  if (name == nullptr ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return OpenSslError("setting the subject");
  }
  // The key must be set before the extensions, because the subject key identifier is hashed from
  // it.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return OpenSslError("setting the key");

  // CA:TRUE with keyCertSign lets the certificate act as its own trust anchor in a peer's root
  // set, as the tests and MutualTlsCredentials use it. clientAuth plus serverAuth allow it on
  // either side of a connection.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return OpenSslError("adding the extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) {
    return OpenSslError("signing the certificate");
  }

  ServerCertificate out;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates der itself; it is freed right after the copy.
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return OpenSslError("encoding the certificate");
  out.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // No cipher is passed for the key, so its PEM is written unencrypted.
  if (certBio == nullptr || keyBio == nullptr ||
      PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return OpenSslError("encoding PEM");
  }
  out.certPem = BioText(certBio.get());
  out.keyPem = BioText(keyBio.get());
  return out;
}

absl::StatusOr<std::string> ParseClientCertPool(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (in == nullptr || out == nullptr) return OpenSslError("reading the client certificates");
  int count = 0;
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio fails both at the end of the data and on a broken block, and either one ends
    // the loop.
    if (PEM_read_bio(in.get(), &type, &header, &data, &len) != 1) break;
    // Blocks of any other type are skipped.
    if (std::string_view(type) == PEM_STRING_X509) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // p == data + len requires the DER to be used up exactly, so a block with trailing bytes is
      // left out. Kept certificates are written back as PEM.
      if (cert != nullptr && p == data + len && PEM_write_bio_X509(out.get(), cert.get()) == 1) {
        ++count;
      }
    }
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The last, failing read leaves an entry in OpenSSL's error queue; clearing it keeps it out of a
  // later OpenSslError.
  ERR_clear_error();
  // Input with no usable certificate, empty input included, is an error.
  if (count == 0) return absl::InvalidArgumentError("no certificate found in the PEM data");
  return BioText(out.get());
}

absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> MutualTlsCredentials(
    const ServerCertificate& server, const std::string& clientPoolPem,
    std::string_view organization) {
  std::string roots = clientPoolPem;
  if (roots.empty()) {
    // gRPC needs some trust anchor to verify against; a certificate whose key is dropped at
    // once signs no client, which is what an empty pool means.
    auto unusable = GenerateServerCertificate(organization, std::chrono::system_clock::now());
    if (!unusable.ok()) return unusable.status();
    roots = unusable->certPem;
  }
  // The server requests a client certificate, refuses the handshake without one and verifies the
  // certificate against roots.
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = roots;
  // The pair is given as private key first, then certificate chain.
  options.pem_key_cert_pairs.push_back({server.keyPem, server.certPem});
  return grpc::SslServerCredentials(options);
}

}  // namespace tolvex::shared
