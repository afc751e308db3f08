/*
 * Wraps OpenSSL's EVP interface: RSA keys as shared EVP_PKEY handles, SHA-256 signing and digests,
 * PEM output through memory BIOs, and base64 in both directions. Scoped deleters free temporary
 * OpenSSL objects on each return path, and failures take their text from OpenSSLErrorText, which
 * also empties the error queue. Decoding is done by hand so that each error can name its input
 * position.
 */
#include "sdk/common/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace tolvex::sdk {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The BIO keeps ownership of its buffer, so the text is copied out before the BIO is freed.
absl::StatusOr<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0 || data == nullptr) return absl::InternalError(OpenSSLErrorText());
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string OpenSSLErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Only the oldest queued error is reported; the rest are discarded so they do not show up in a
  // later, unrelated message.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

RSAPrivateKey RSAPrivateKey::Adopt(EVP_PKEY* key) {
  RSAPrivateKey k;
  // Copies of the key share this handle; EVP_PKEY_free runs when the last copy goes.
  k.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return k;
}

absl::StatusOr<RSAPrivateKey> RSAPrivateKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return absl::InternalError(OpenSSLErrorText("rsa key generation failed"));
  return Adopt(key);
}

absl::StatusOr<RSAPrivateKey> RSAPrivateKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return absl::InternalError(OpenSSLErrorText());
  // An empty passphrase callback keeps OpenSSL from prompting for encrypted keys.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr) {
    return absl::InvalidArgumentError(OpenSSLErrorText("failed to parse private key"));
  }
  // The parsed key is not adopted yet, so it is freed here by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return absl::InvalidArgumentError("private key is not an RSA key");
  }
  return Adopt(key);
}

absl::StatusOr<std::string> RSAPrivateKey::SignSHA256(std::string_view data) const {
  if (!key_) return absl::FailedPreconditionError("no private key");
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // Owned by ctx; the init call sets it, and it is used only to choose the padding.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return absl::InternalError(OpenSSLErrorText("can not initialise signing"));
  }
  size_t len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // A null output buffer asks only for the signature's maximum length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes, data.size()) != 1) {
    return absl::InternalError(OpenSSLErrorText("can not size signature"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes,
                     data.size()) != 1) {
    return absl::InternalError(OpenSSLErrorText("signing failed"));
  }
  // The second call stores the length actually written, which can be below the first estimate.
  sig.resize(len);
  return sig;
}

absl::StatusOr<std::string> RSAPrivateKey::PublicKeyPEM() const {
  if (!key_) return absl::FailedPreconditionError("no private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    return absl::InternalError(OpenSSLErrorText());
  }
  return BioText(bio.get());
}

absl::StatusOr<std::string> RSAPrivateKey::PrivateKeyPEM() const {
  if (!key_) return absl::FailedPreconditionError("no private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return absl::InternalError(OpenSSLErrorText());
  }
  return BioText(bio.get());
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; 5 bytes give 4*((5+2)/3)+1 = 9, and n comes back as 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

absl::StatusOr<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return absl::InvalidArgumentError(absl::StrCat("illegal base64 data at input byte ", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;  // the sextets of the group being read
  int have = 0;        // how many of them
  int padding = 0;     // "=" seen so far in this (last) group
  size_t lastAt = 0;   // where the last significant character stood
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    lastAt = i;
    if (c == '=') {
      // Padding completes a group of which at least two characters carried data.
      if (have + padding < 2) return illegal(i);
      ++padding;
      if (have + padding > 4) return illegal(i);
      continue;
    }
    if (padding > 0) return illegal(i);  // data after padding
    const int v = value(c);
    if (v < 0) return illegal(i);
    // Each sextet shifts in at the low end, so four of them fill the low 24 bits, which are taken
    // out as three bytes from the top.
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      have = 0;
    }
  }
  // Input made of whole groups, or only of line breaks, ends here; empty text yields an empty
  // string.
  if (have == 0 && padding == 0) return out;
  // An unfinished group, padded or not (as in "QQ"), is an error placed just past the end of the
  // input.
  if (have + padding != 4) return illegal(text.size());
  if (have == 2) {
    // Two sextets carry 12 bits: one byte plus four spare bits that must be zero. For "QQ==" the
    // group is 16<<6|16 = 0x410, which gives the byte 0x41.
    if ((group & 0xF) != 0) return illegal(lastAt);
    out.push_back(static_cast<char>(group >> 4));
  } else {  // have == 3
    if ((group & 0x3) != 0) return illegal(lastAt);
    // Three sextets carry 18 bits: two bytes plus two spare bits that must be zero.
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace tolvex::sdk
