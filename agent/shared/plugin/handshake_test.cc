/*
 * Table-driven tests of the handshake helpers. They cover the version parser on well-formed,
 * signed, malformed and out-of-range lists, the exact cookie comparison, and the handshake line
 * with certificates whose lengths exercise each base64 padding case.
 */
#include "agent/shared/plugin/handshake.h"

#include <cstdint>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tolvex::shared {
namespace {

using ::testing::ElementsAreArray;

TEST(ProtocolVersionsTest, ParsesDecimalEntriesAndReportsTheRest) {
  struct Case {
    std::string value;
    std::vector<int64_t> versions;
    std::string errors;
  };
  // The last cases bracket INT64_MAX, where one more overflows and is reported, and show that a
  // trailing "\n" is neither trimmed nor accepted; the quote escapes it.
  const Case cases[] = {
      {"", {}, ""},
      {"1", {1}, ""},
      {"2,x", {2}, "server sent invalid plugin version \"x\""},
      {"1,2,3", {1, 2, 3}, ""},
      {"+4,-1,007", {4, -1, 7}, ""},
      // Every malformed entry is reported, back to back without line breaks.
      {"1,,2", {1, 2}, "server sent invalid plugin version \"\""},
      {" 1,2 ",
       {},
       "server sent invalid plugin version \" 1\"server sent invalid plugin version \"2 \""},
      {"1.0,0x2,+",
       {},
       "server sent invalid plugin version \"1.0\"server sent invalid plugin "
       "version \"0x2\"server sent invalid plugin version \"+\""},
      {"9223372036854775807,9223372036854775808",
       {INT64_MAX},
       "server sent invalid plugin version \"9223372036854775808\""},
      {"5\n", {}, "server sent invalid plugin version \"5\\n\""},
  };
  for (const Case& c : cases) {
    ProtocolVersions got = ParseProtocolVersions(c.value);
    // Each failure is tagged with its input value, so the failing case can be found.
    EXPECT_THAT(got.versions, ElementsAreArray(c.versions)) << c.value;
    EXPECT_EQ(got.errors, c.errors) << c.value;
  }
}

TEST(HandshakeTest, CookieMustMatchExactly) {
  // The empty, lower-case and space-padded values fail as well, so the match is neither trimmed
  // nor case-insensitive.
  HandshakeConfig config{.protocolVersion = 1, .cookieKey = "K", .cookieValue = "ABC"};
  EXPECT_TRUE(CookieMatches(config, "ABC"));
  EXPECT_FALSE(CookieMatches(config, nullptr));
  EXPECT_FALSE(CookieMatches(config, ""));
  EXPECT_FALSE(CookieMatches(config, "abc"));
  EXPECT_FALSE(CookieMatches(config, "ABC "));
}

TEST(HandshakeTest, LineCarriesVersionsSocketProtocolAndUnpaddedCertificate) {
  EXPECT_EQ(HandshakeLine(1, 1, "unix", "/tmp/plugin123", "grpc", ""),
            "1|1|unix|/tmp/plugin123|grpc|\n");
  // Lengths 1, 2 and 3 cover both paddings and none; the '+' and '/' show the standard
  // alphabet.
  struct Case {
    std::string der;
    std::string base64;
  };
  // The length-taking constructor keeps all four NULs, which a bare literal would cut at the
  // first; four bytes encode to eight characters, two of them '=', leaving "AAAAAA".
  const Case cases[] = {{"\xfb", "+w"},
                        {"\xfb\xff", "+/8"},
                        {"\xfb\xff\xbf", "+/+/"},
                        {std::string("\0\0\0\0", 4), "AAAAAA"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64NoPadding(c.der), c.base64);
    EXPECT_EQ(HandshakeLine(1, 1, "unix", "/s", "grpc", c.der),
              "1|1|unix|/s|grpc|" + c.base64 + "\n");
  }
}

}  // namespace
}  // namespace tolvex::shared
