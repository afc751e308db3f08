/*
 * Decodes JWTs without checking their signatures. A token is split at dots, each of the first two
 * parts is padded and strictly base64url-decoded with Go-style error texts, and each must then
 * parse as a JSON object. PrincipalToken::Valid compares a numeric "exp" with wall time plus the
 * buffer, or, when there is no numeric "exp", the token's age on the monotonic clock with a fixed
 * lifetime. FormatTimeOfDay supplies the local time of day for the renewal debug line.
 */
#include "sdk/common/auth/token.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "base/format.h"
#include "sdk/common/fields.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

// Returns -1 for anything outside the URL alphabet, including '+', '/' and '='.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

absl::StatusOr<nlohmann::json> DecodeJsonObject(const std::string& text) {
  // ParseJson's errors never repeat token content.
  absl::StatusOr<nlohmann::json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  // The message copies Go's wording; for other non-object types nlohmann's type_name supplies the
  // word, such as "number" or "string".
  if (!parsed->is_object()) {
    return absl::InvalidArgumentError(Cat("json: cannot unmarshal ",
                                          parsed->is_array() ? "array" : parsed->type_name(),
                                          " into Go value of type map[string]interface {}"));
  }
  return parsed;
}

// Pads to a multiple of four, e.g. "e30" becomes "e30=". A 5-character part becomes "abcde===",
// which DecodeBase64Url rejects at byte 5.
std::string Padded(std::string_view part) {
  std::string s(part);
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

}  // namespace

absl::StatusOr<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // ParseJwt always pads first, so only other callers reach this. The reported offset is the start
  // of the incomplete quantum, e.g. 4 for 6 characters.
  if (text.size() % 4 != 0) {
    return absl::InvalidArgumentError(
        fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4));
  }
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and nothing after it.
        if (i + 4 != text.size() || k < 2 || (k == 2 && text[i + 3] != '=')) {
          return absl::InvalidArgumentError(
              fmt::format("illegal base64 data at input byte {}", i + k));
        }
        v[k] = 0;
        ++pad;
        continue;
      }
      // Any character outside the alphabet fails at its own index, e.g. "YW+j" fails at byte 2.
      if (pad > 0 || (v[k] = Base64UrlValue(c)) < 0) {
        return absl::InvalidArgumentError(
            fmt::format("illegal base64 data at input byte {}", i + k));
      }
    }
    // Four 6-bit values form 24 bits, with padding counted as zero. For "YQ==", Y=24 and Q=16 give
    // 0x610000, and only the top byte 0x61 ('a') is kept because pad is 2.
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

absl::StatusOr<JwtToken> ParseJwt(std::string_view token) {
  std::vector<std::string_view> parts;
  // A missing dot makes substr take the rest of the string. Empty segments still count, so "h.p."
  // has three parts with an empty signature, and "abc" has one part.
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return absl::InvalidArgumentError("the given token string contains an invalid number of parts");
  }
  JwtToken jwt;
  jwt.raw = std::string(token);

  absl::StatusOr<std::string> header = DecodeBase64Url(Padded(parts[0]));
  if (!header.ok()) {
    return absl::InvalidArgumentError(
        Cat("failed to decode the header bytes: ", Msg(header.status())));
  }
  absl::StatusOr<nlohmann::json> header_json = DecodeJsonObject(*header);
  // A header JSON error is returned as it is, with no "failed to decode" prefix, unlike the
  // payload error below.
  if (!header_json.ok()) return header_json.status();
  jwt.header = *std::move(header_json);

  absl::StatusOr<std::string> payload = DecodeBase64Url(Padded(parts[1]));
  if (!payload.ok()) {
    return absl::InvalidArgumentError(
        Cat("failed to decode the payload bytes: ", Msg(payload.status())));
  }
  absl::StatusOr<nlohmann::json> payload_json = DecodeJsonObject(*payload);
  if (!payload_json.ok()) {
    return absl::InvalidArgumentError(
        Cat("failed to decode the payload json: ", Msg(payload_json.status())));
  }
  jwt.payload = *std::move(payload_json);
  return jwt;
}

absl::StatusOr<nlohmann::json> PrincipalToken::GetClaim(std::string_view name) const {
  auto it = jwt_.payload.find(name);
  if (it == jwt_.payload.end()) return absl::NotFoundError("no such claim");
  return *it;
}

bool PrincipalToken::Valid(const base::Clock& clock, const AuthLog* log) const {
  auto exp = jwt_.payload.find("exp");
  // A missing "exp", or one that is not a number (such as the string "1700009999"), falls back to
  // age on the monotonic clock. An age of 299 s is valid and 300 s is not.
  if (exp == jwt_.payload.end() || !exp->is_number()) {
    if (clock.MonoNow() - received_ < kTokenWithoutExpiryLifetime) return true;
    if (log != nullptr) {
      ZAUTH_DEBUG(*log, "Token has no numeric expiry claim and was received {} ago, renewing it",
                  base::FormatGoDuration(clock.MonoNow() - received_));
    }
    return false;
  }
  const base::TimePoint now = clock.Now();
  // The fraction is dropped, so 1700000301.9 counts as 1700000301.
  double seconds = std::trunc(exp->get<double>());
  // Beyond the range of a time point the token is as good as never expiring.
  if (!(seconds < 9.2e9)) return true;
  if (seconds < -9.2e9) seconds = -9.2e9;
  base::TimePoint expiry{std::chrono::seconds(static_cast<int64_t>(seconds))};
  // The comparison is strict: with now at 1700000000, an exp of 1700000301 is valid and 1700000300
  // is not.
  if (expiry > now + kTokenBufferTime) return true;
  if (log != nullptr) {
    ZAUTH_DEBUG(*log, "Token expires at:  {}, currently expired due to bufferTime: {}",
                FormatTimeOfDay(expiry), true);
  }
  return false;
}

absl::StatusOr<std::shared_ptr<const PrincipalToken>> NewPrincipalToken(std::string token,
                                                                        base::MonoTime received) {
  // The token is parsed while token still holds its text; it is moved into the PrincipalToken only
  // afterwards.
  absl::StatusOr<JwtToken> jwt = ParseJwt(token);
  if (!jwt.ok()) return jwt.status();
  return std::make_shared<const PrincipalToken>(std::move(token), *std::move(jwt), received);
}

std::string FormatTimeOfDay(base::TimePoint t) {
  auto since = t.time_since_epoch();
  // floor keeps the millisecond part non-negative for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Uses the process's local time zone through POSIX localtime_r.
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace tolvex::sdk::auth
