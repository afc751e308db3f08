#include "sdk/common/private_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

struct PemBlock {
  std::string headers;  // "Name: value" lines, as OpenSSL's reader returns them
  std::string der;
};

// The first PEM block, as OpenSSL's reader finds it (text before the block is skipped).
std::optional<PemBlock> FirstPemBlock(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<PemBlock> block;
  if (ok == 1) {
    block.emplace();
    block->headers = header ? header : "";
    block->der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  ERR_clear_error();
  return block;
}

// The value of the "DEK-Info" header line, if the block has one.
std::optional<std::string> DekInfo(std::string_view headers) {
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && TrimSpace(line.substr(0, colon)) == "DEK-Info") {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// The reason part of OpenSSL's latest error ("bad decrypt"), clearing the queue.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Legacy PEM encryption: key = EVP_BytesToKey(MD5, salt = first 8 bytes of the IV, one round),
// CBC with the IV of the DEK-Info header, PKCS#7 padding. OpenSSL's PEM_do_header does exactly
// this; the Proc-Type line is rebuilt because only the DEK-Info header decides encryption here.
absl::StatusOr<std::string> DecryptLegacyBlock(std::string der, const std::string& dek_info,
                                               std::string_view password) {
  std::string header = Cat("Proc-Type: 4,ENCRYPTED\nDEK-Info: ", dek_info, "\n");
  EVP_CIPHER_INFO cipher;
  if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1 || cipher.cipher == nullptr) {
    return absl::InvalidArgumentError(
        Cat("malformed DEK-Info header: ", OpenSSLReason("unknown encryption mode")));
  }
  // PEM_do_header asks for the password through a callback with a buffer of PEM_BUFSIZE bytes;
  // a longer one would be cut silently and fail as a wrong password.
  if (password.size() > PEM_BUFSIZE) {
    return absl::InvalidArgumentError(
        Cat("private key password is longer than ", PEM_BUFSIZE, " bytes"));
  }
  auto copy_password = [](char* buf, int size, int, void* user) -> int {
    const auto* pw = static_cast<const std::string_view*>(user);
    int n = static_cast<int>(pw->size()) < size ? static_cast<int>(pw->size()) : size;
    std::memcpy(buf, pw->data(), static_cast<size_t>(n));
    return n;
  };
  long len = static_cast<long>(der.size());
  if (PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(der.data()), &len, copy_password,
                    &password) != 1) {
    OPENSSL_cleanse(der.data(), der.size());
    return absl::InvalidArgumentError(
        Cat("can not decrypt private key: ", OpenSSLReason("decryption failed")));
  }
  der.resize(static_cast<size_t>(len));
  return der;
}

// PKCS#1 RSAPrivateKey only (the type-specific DER structure of RSA).
EVP_PKEY* ParsePKCS1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(ctx, &p, &left) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  return key;
}

// A PKCS#8 PrivateKeyInfo of any algorithm OpenSSL knows.
EVP_PKEY* ParsePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

absl::StatusOr<RSAPrivateKey> ParsePKCSPrivateKey(std::string_view der) {
  EVP_PKEY* key = ParsePKCS1(der);
  if (key == nullptr) key = ParsePKCS8(der);
  ERR_clear_error();
  if (key == nullptr) return absl::InvalidArgumentError("failed to parse private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return absl::InvalidArgumentError("unsupportesd private key type in PKCS8 wrapping");
  }
  return RSAPrivateKey::Adopt(key);
}

}  // namespace

absl::StatusOr<RSAPrivateKey> PrivateKeyFromBytes(std::string_view pem,
                                                  std::optional<std::string_view> password) {
  std::optional<PemBlock> block = FirstPemBlock(pem);
  if (!block) return absl::InvalidArgumentError("PEM data was not found in buffer");
  if (std::optional<std::string> dek_info = DekInfo(block->headers)) {
    if (!password) {
      return absl::InvalidArgumentError(
          "private key password is required for encrypted private keys");
    }
    absl::StatusOr<std::string> plain =
        DecryptLegacyBlock(std::move(block->der), *dek_info, *password);
    if (!plain.ok()) return plain.status();
    block->der = *std::move(plain);
  }
  absl::StatusOr<RSAPrivateKey> key = ParsePKCSPrivateKey(block->der);
  OPENSSL_cleanse(block->der.data(), block->der.size());
  return key;
}

}  // namespace tolvex::sdk
