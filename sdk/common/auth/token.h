// The security token (a JWT) that the federation service hands out, and the rule that decides
// when it must be renewed.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "sdk/common/auth/auth_log.h"

namespace tolvex::sdk::auth {

// A token is renewed once its expiry is this close.
inline constexpr std::chrono::seconds kTokenBufferTime{300};
// How long a token whose payload has no numeric "exp" claim is used, from when it was
// received: the same reserve the expiry rule keeps. The federation service always sends an
// expiry; should it not, such a token costs one federation per five minutes instead of one per
// signature, and the process goes on.
inline constexpr std::chrono::seconds kTokenWithoutExpiryLifetime = kTokenBufferTime;

class SecurityToken {
 public:
  virtual ~SecurityToken() = default;
  // A payload claim; "no such claim" when the payload has none of that name.
  virtual absl::StatusOr<nlohmann::json> GetClaim(std::string_view name) const = 0;
  // The token text.
  virtual const std::string& String() const = 0;
  // Whether the token can still be used now (by `clock`).
  virtual bool Valid(const base::Clock& clock) const = 0;
};

// The three parts of a JWT; the signature is not verified.
struct JwtToken {
  std::string raw;
  nlohmann::json header;   // a JSON object
  nlohmann::json payload;  // a JSON object
};

// Splits at "." and decodes the header and payload (base64url, padded with "=" to a multiple
// of four, then a JSON object each). Errors: "the given token string contains an invalid
// number of parts", "failed to decode the header bytes: %s", the header's JSON error,
// "failed to decode the payload bytes: %s", "failed to decode the payload json: %s". No error
// repeats the token's text.
absl::StatusOr<JwtToken> ParseJwt(std::string_view token);

class PrincipalToken final : public SecurityToken {
 public:
  // `received`: when the token arrived, on the monotonic clock of the one that checks it.
  PrincipalToken(std::string token_string, JwtToken jwt, base::MonoTime received)
      : token_string_(std::move(token_string)), jwt_(std::move(jwt)), received_(received) {}

  absl::StatusOr<nlohmann::json> GetClaim(std::string_view name) const override;
  const std::string& String() const override { return token_string_; }
  // Valid while the payload's "exp" claim (seconds since the epoch, whole part) is later than
  // the wall time + 300 seconds. When not valid, writes the debug line "Token expires at:  %v,
  // currently expired due to bufferTime: %v" (the expiry as local time of day) to `log`, if
  // given. A token without a numeric "exp" is valid for kTokenWithoutExpiryLifetime after it
  // was received, measured on the monotonic clock.
  bool Valid(const base::Clock& clock) const override { return Valid(clock, nullptr); }
  bool Valid(const base::Clock& clock, const AuthLog* log) const;

  const JwtToken& jwt() const { return jwt_; }

 private:
  const std::string token_string_;
  const JwtToken jwt_;
  const base::MonoTime received_;
};

// Parses a token text, received at `received` (monotonic), into a PrincipalToken.
absl::StatusOr<std::shared_ptr<const PrincipalToken>> NewPrincipalToken(std::string token,
                                                                        base::MonoTime received);

// Base64url (RFC 4648 section 5) with padding; Go-style error "illegal base64 data at input
// byte %d".
absl::StatusOr<std::string> DecodeBase64Url(std::string_view text);

// The local time of day as "15:04:05.000".
std::string FormatTimeOfDay(base::TimePoint t);

}  // namespace tolvex::sdk::auth
