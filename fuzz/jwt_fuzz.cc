// The security token (a JWT) of the federation service: the split into parts, base64url, the
// header and payload objects, and the expiry rule.
//
// Beyond "no crash": a token that parses keeps its text and has objects as header and payload;
// an error never repeats a token part (tokens are credentials and errors reach the log); what
// base64url decodes to encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/escaping.h"
#include "base/clock.h"
#include "fuzz/fuzz_util.h"
#include "sdk/common/auth/auth_log.h"
#include "sdk/common/auth/token.h"

namespace tolvex::fuzz {
namespace {

namespace auth = sdk::auth;

// Formats every line (so the debug lines run) and keeps none.
class FormattingLog final : public auth::AuthLog {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(Level, const char*, int, std::string_view) const override {}
};

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The error must not quote the token: no run of 12 or more base64url characters of the input
// (what a token part is made of) appears in it.
void CheckNotQuoted(std::string_view token, const absl::Status& error) {
  const std::string message(error.message());
  for (size_t i = 0; i < token.size();) {
    if (!IsBase64UrlChar(token[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < token.size() && IsBase64UrlChar(token[end])) ++end;
    if (end - i >= 12) {
      FUZZ_CHECK(message.find(token.substr(i, end - i)) == std::string::npos,
                 "the error quotes the token: " + message);
    }
    i = end;
  }
}

void Base64Url(std::string_view text) {
  absl::StatusOr<std::string> bytes = auth::DecodeBase64Url(text);
  if (!bytes.ok()) return;
  const size_t pad = text.size() - text.find_last_not_of('=') - 1;
  FUZZ_CHECK(text.empty() || pad <= 2, "more than two padding characters");
  FUZZ_CHECK(bytes->size() == text.size() / 4 * 3 - (text.empty() ? 0 : pad),
             "decoded to " + std::to_string(bytes->size()) + " bytes");
  std::string encoded = absl::WebSafeBase64Escape(*bytes);
  while (encoded.size() % 4 != 0) encoded.push_back('=');
  absl::StatusOr<std::string> again = auth::DecodeBase64Url(encoded);
  FUZZ_CHECK(again.ok() && *again == *bytes, "base64url does not decode its own encoding");
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = tolvex::sdk::auth;
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  tolvex::fuzz::Base64Url(text);

  absl::StatusOr<std::shared_ptr<const auth::PrincipalToken>> token =
      auth::NewPrincipalToken(std::string(text), tolvex::base::MonoTime{});
  if (!token.ok()) {
    tolvex::fuzz::CheckNotQuoted(text, token.status());
    return 0;
  }
  const auth::JwtToken& jwt = (*token)->jwt();
  FUZZ_CHECK(jwt.raw == text && (*token)->String() == text, "the token text changed");
  FUZZ_CHECK(jwt.header.is_object() && jwt.payload.is_object(), "header or payload no object");
  (void)(*token)->GetClaim("exp");
  (void)(*token)->GetClaim("sub");
  // Before the lifetime of a token without expiry ends, and long after.
  tolvex::base::FakeClock clock;
  const tolvex::fuzz::FormattingLog log;
  (void)(*token)->Valid(clock, &log);
  clock.Advance(std::chrono::hours(24 * 365));
  (void)(*token)->Valid(clock, &log);
  return 0;
}
