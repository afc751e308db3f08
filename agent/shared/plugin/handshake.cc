/*
 * Implements the handshake helpers: an exact cookie comparison, a single pass over the host's
 * comma-separated version list, and the formatting of the line the plugin prints. The version pass
 * keeps each entry that passes a strict decimal check and appends a quoted message for each one
 * that fails. Certificates are encoded with OpenSSL's base64 and have their padding stripped.
 */
#include "agent/shared/plugin/handshake.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>

#include "base/format.h"

namespace tolvex::shared {
namespace {

// Go's strconv.Atoi: an optional sign and at least one decimal digit, nothing else, in range.
bool ParseDecimal(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Both an empty entry and a lone sign are rejected here.
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  // from_chars takes no leading '+', so the sign was stripped and only '-' restored; overflow sets
  // result_out_of_range, so "9223372036854775808" fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool CookieMatches(const HandshakeConfig& config, const char* envValue) {
  // An unset variable never matches; otherwise the comparison is exact and case-sensitive.
  return envValue != nullptr && config.cookieValue == envValue;
}

ProtocolVersions ParseProtocolVersions(std::string_view value) {
  ProtocolVersions out;
  // An empty value yields no entries and no errors, unlike "1,,2", where the empty middle entry is
  // reported.
  if (value.empty()) return out;
  size_t begin = 0;
  for (;;) {
    size_t comma = value.find(',', begin);
    std::string_view entry = value.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    int64_t v = 0;
    if (ParseDecimal(entry, v)) {
      out.versions.push_back(v);
    } else {
      out.errors += "server sent invalid plugin version " + base::Quote(entry);
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return out;
}

std::string Base64NoPadding(std::string_view bytes) {
  // EVP_EncodeBlock needs four characters per started group of three bytes plus its NUL; two bytes
  // need 4+1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length excludes the NUL, so the resize drops it before the '=' characters are
  // stripped.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string HandshakeLine(int coreVersion, int appVersion, std::string_view network,
                          std::string_view address, std::string_view protocol,
                          std::string_view certDer) {
  return fmt::format("{}|{}|{}|{}|{}|{}\n", coreVersion, appVersion, network, address, protocol,
                     certDer.empty() ? "" : Base64NoPadding(certDer));
}

}  // namespace tolvex::shared
