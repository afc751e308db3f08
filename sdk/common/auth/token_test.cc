/*
 * Table-driven tests pin the exact ParseJwt and DecodeBase64Url error texts, including that no
 * error repeats the token's content. Other tests cover the validity boundaries of PrincipalToken
 * against FakeClock, the wall-clock and monotonic rules, the debug line written on expiry, claim
 * lookup, and time-of-day formatting. Tokens are built with MakeJwt, whose dummy signature is
 * enough because nothing checks it, or from parts encoded with the local B64 helper.
 */
#include "sdk/common/auth/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "sdk/common/auth/testing/test_pki.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk::auth {
namespace {

using fakes::MakeJwt;

std::string B64(std::string_view s) {
  // base64url without padding, as JWTs carry it.
  std::string out;
  for (char c : Base64Encode(s)) {
    if (c != '=') out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string token;
  std::string error;  // empty: parses
};

TEST(ParseJwtTest, ErrorsAreExactAndNeverRepeatTheToken) {
  const std::string header = B64(R"({"alg":"RS256"})");
  const std::string payload = B64(R"({"exp":1,"secret":"zz"})");
  // Expected offsets come from the decoder's rules: '*' in "ab*d" fails at 2, "abcde" padded to
  // "abcde===" fails at 5, and '!' in "e30!" fails at 3. The header-array error has no prefix,
  // while the payload-number error gets one.
  const std::vector<ParseCase> cases = {
      {"three parts", header + "." + payload + ".sig", ""},
      {"empty signature", header + "." + payload + ".", ""},
      {"two parts", header + "." + payload,
       "the given token string contains an invalid number of parts"},
      {"four parts", header + "." + payload + ".a.b",
       "the given token string contains an invalid number of parts"},
      {"one part", "abc", "the given token string contains an invalid number of parts"},
      {"header not base64", "ab*d." + payload + ".sig",
       "failed to decode the header bytes: illegal base64 data at input byte 2"},
      {"header of 5 characters", "abcde." + payload + ".sig",
       "failed to decode the header bytes: illegal base64 data at input byte 5"},
      {"payload not base64", header + ".e30!.sig",
       "failed to decode the payload bytes: illegal base64 data at input byte 3"},
      {"header an array", B64("[1]") + "." + payload + ".sig",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"payload a number", header + "." + B64("42") + ".sig",
       "failed to decode the payload json: json: cannot unmarshal number into Go value of type "
       "map[string]interface {}"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<JwtToken> jwt = ParseJwt(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(jwt.ok()) << jwt.status();
      // A success case must decode both halves and keep the whole token text in raw.
      EXPECT_EQ(jwt->header["alg"], "RS256");
      EXPECT_EQ(jwt->payload["secret"], "zz");
      EXPECT_EQ(jwt->raw, c.token);
    } else {
      ASSERT_FALSE(jwt.ok());
      EXPECT_EQ(Msg(jwt.status()), c.error);
    }
  }
}

TEST(ParseJwtTest, JsonErrorsDoNotQuoteTheDecodedContent) {
  const std::string header = B64(R"({"alg":"RS256"})");
  absl::StatusOr<JwtToken> bad_payload =
      ParseJwt(header + "." + B64(R"({"tenant":"very-secret-value" oops})") + ".sig");
  ASSERT_FALSE(bad_payload.ok());
  EXPECT_THAT(Msg(bad_payload.status()),
              ::testing::StartsWith("failed to decode the payload json: "));
  EXPECT_THAT(Msg(bad_payload.status()), ::testing::Not(::testing::HasSubstr("secret")));

  // "e30" decodes to "{}", so only the broken header can cause the error.
  absl::StatusOr<JwtToken> bad_header = ParseJwt(B64(R"({"kid":"hidden-kid" x})") + ".e30.sig");
  ASSERT_FALSE(bad_header.ok());
  EXPECT_THAT(Msg(bad_header.status()), ::testing::Not(::testing::HasSubstr("hidden")));
}

TEST(DecodeBase64UrlTest, PaddingAndAlphabet) {
  struct Case {
    std::string in;
    absl::StatusOr<std::string> out;
  };
  // "_-8=" gives 63, 62 and 60, which make 0xFFEF00; one pad keeps two bytes, 0xFF 0xEF. The error
  // cases cover padding in place 1, padding before a later character, padding before the last
  // quantum, and '+', which is not in the URL alphabet.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"_-8=", std::string("\xff\xef\xff", 3).substr(0, 2)},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ=a", absl::InvalidArgumentError("illegal base64 data at input byte 2")},
      {"Y===", absl::InvalidArgumentError("illegal base64 data at input byte 1")},
      {"YQ==YQ==", absl::InvalidArgumentError("illegal base64 data at input byte 2")},
      {"YW+j", absl::InvalidArgumentError("illegal base64 data at input byte 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<std::string> got = DecodeBase64Url(c.in);
    // The ok state must match first, so that the value or error comparison that follows is
    // meaningful.
    ASSERT_EQ(got.ok(), c.out.ok()) << got.status();
    if (got.ok()) {
      EXPECT_EQ(*got, *c.out);
    } else {
      EXPECT_EQ(Msg(got.status()), Msg(c.out.status()));
    }
  }
}

struct ValidityCase {
  const char* name;
  std::string exp_json;  // the "exp" member's JSON value; empty: no claim
  std::chrono::seconds received_ago;
  bool valid;
};

TEST(PrincipalTokenTest, ValidOnlyWhileExpiryIsMoreThan300SecondsAway) {
  base::FakeClock clock;  // wall time 1700000000
  using std::chrono::seconds;
  // The cases pin both rules: strict "greater than now + 300", truncated fractions, 1e300 as valid
  // through the range shortcut, a string "exp" handled like a missing one, and the no-expiry age
  // limit at exactly 299 s against 300 s.
  const std::vector<ValidityCase> cases = {
      {"301 seconds ahead", "1700000301", seconds(0), true},
      {"an hour ahead", "1700003600", seconds(0), true},
      {"300 seconds ahead", "1700000300", seconds(0), false},
      {"299 seconds ahead", "1700000299", seconds(0), false},
      {"already expired", "1699999000", seconds(0), false},
      {"fraction is cut, 301.9", "1700000301.9", seconds(0), true},
      {"fraction is cut, 300.9", "1700000300.9", seconds(0), false},
      {"far future", "1e300", seconds(0), true},
      // The expiry decides, however recent the token.
      {"expired, just received", "1699999000", seconds(0), false},
      {"valid, received long ago", "1700003600", seconds(86400), true},
      // Without a numeric expiry: five minutes from receipt.
      {"text expiry, just received", "\"1700009999\"", seconds(0), true},
      {"text expiry, received 300 s ago", "\"1700009999\"", seconds(300), false},
      {"no expiry, received 299 s ago", "", seconds(299), true},
      {"no expiry, received 300 s ago", "", seconds(300), false},
      {"no expiry, received an hour ago", "", seconds(3600), false},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = c.exp_json.empty() ? R"({"sub":"x"})" : R"({"exp":)" + c.exp_json + "}";
    absl::StatusOr<std::shared_ptr<const PrincipalToken>> token =
        NewPrincipalToken(MakeJwt(payload), clock.MonoNow() - c.received_ago);
    ASSERT_TRUE(token.ok()) << token.status();
    EXPECT_EQ((*token)->Valid(clock), c.valid);
  }
}

// The age of a token without expiry is monotonic time: a step of the wall clock neither
// shortens nor stretches it.
TEST(PrincipalTokenTest, TokenWithoutExpiryAgesOnTheMonotonicClock) {
  base::FakeClock clock;
  auto token = NewPrincipalToken(MakeJwt(R"({"sub":"x"})"), clock.MonoNow());
  ASSERT_TRUE(token.ok());
  // Jumps of the wall clock in either direction leave the token valid, because its age is measured
  // on the monotonic clock.
  clock.JumpWall(std::chrono::hours(24));
  EXPECT_TRUE((*token)->Valid(clock));
  clock.JumpWall(-std::chrono::hours(48));
  EXPECT_TRUE((*token)->Valid(clock));
  // Advancing by exactly the lifetime makes the age 300 s, which is not below the limit.
  clock.Advance(kTokenWithoutExpiryLifetime);
  EXPECT_FALSE((*token)->Valid(clock));
}

TEST(PrincipalTokenTest, ExpiredTokenWritesTheDebugLine) {
  auto logger = SdkLogger::Capturing(SdkLogLevel::kDebug);
  std::shared_ptr<const AuthLog> log = SdkAuthLog(logger);
  base::FakeClock clock;  // wall time 1700000000
  // An exp 100 s after the clock's time is inside the 300 s buffer, so the token is invalid and
  // one debug line must be written.
  auto token = NewPrincipalToken(MakeJwt(R"({"exp":1700000100})"), clock.MonoNow());
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE((*token)->Valid(clock, log.get()));
  std::vector<std::string> lines = logger->Captured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("Token expires at:  \\d\\d:\\d\\d:\\d\\d\\.\\d{3}, "
                                            "currently expired due to bufferTime: true")))
      << lines[0];
  // Comparing against FormatTimeOfDay itself keeps the test independent of the machine's time
  // zone.
  EXPECT_TRUE(lines[0].find(FormatTimeOfDay(base::TimePoint(std::chrono::seconds(1700000100)))) !=
              std::string::npos);
}

TEST(PrincipalTokenTest, ClaimsAndText) {
  std::string text = MakeJwt(R"({"exp":5,"tenant":"t1","n":[1,2]})");
  // The receipt time does not matter here, since Valid is never called.
  auto token = NewPrincipalToken(text, base::MonoTime());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ((*token)->String(), text);
  EXPECT_EQ(*(*token)->GetClaim("tenant"), "t1");
  EXPECT_EQ(*(*token)->GetClaim("n"), nlohmann::json({1, 2}));
  absl::StatusOr<nlohmann::json> missing = (*token)->GetClaim("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Msg(missing.status()), "no such claim");
}

TEST(FormatTimeOfDayTest, MillisecondsAreTruncated) {
  // 123999 µs must show as ".123", so milliseconds are truncated, not rounded, in the 12-character
  // "HH:MM:SS.mmm" form.
  base::TimePoint t =
      base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::microseconds(123999);
  std::string text = FormatTimeOfDay(t);
  ASSERT_EQ(text.size(), 12u);
  EXPECT_EQ(text.substr(8), ".123");
}

}  // namespace
}  // namespace tolvex::sdk::auth
