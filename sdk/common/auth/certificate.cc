#include "sdk/common/auth/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "sdk/common/crypto.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

absl::StatusOr<X509Certificate> X509Certificate::ParseFirstPemBlock(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return absl::InternalError(OpenSSLErrorText());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    OpenSSLErrorText();  // clears the queue
    return absl::InvalidArgumentError("failed to parse the new certificate, not valid pem data");
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return absl::InvalidArgumentError(Cat("failed to parse the new certificate: ",
                                          OpenSSLErrorText("not a valid DER certificate")));
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return absl::InvalidArgumentError("failed to parse the new certificate: trailing data");
  }
  X509Certificate out;
  out.cert_ = std::shared_ptr<X509>(cert, X509_free);
  out.der_ = std::move(der);
  return out;
}

std::string X509Certificate::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der_.data(), der_.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::vector<std::string> X509Certificate::SubjectTexts() const {
  std::vector<std::string> out;
  if (!cert_) return out;
  X509_NAME* subject = X509_get_subject_name(cert_.get());
  int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_T61STRING:
      case V_ASN1_BMPSTRING:
      case V_ASN1_UNIVERSALSTRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_VISIBLESTRING:
        break;
      default:
        continue;  // not a text
    }
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) continue;
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string TenancyIdFromCertificate(const X509Certificate& cert) {
  for (const std::string& text : cert.SubjectTexts()) {
    if (text.starts_with(kTenancyAttributePrefix)) {
      return text.substr(kTenancyAttributePrefix.size());
    }
  }
  return "";
}

std::string RemovePemArmour(std::string_view pem) {
  std::string out(pem);
  for (std::string_view marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                  "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", "\n"}) {
    out = ReplaceAll(out, marker, "");
  }
  return out;
}

}  // namespace tolvex::sdk::auth
