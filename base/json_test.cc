/*
 * Checks MarshalJSON and EncodeJSON against exact texts for key order, compactness, escaping,
 * number forms and base64. It also checks that escaped output parses back to an equal value, and
 * that unencodable values fail with the expected message while EncodeJSON returns an empty string.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvex::base {
namespace {

using nlohmann::json;

// A value to encode and its exact expected text.
struct JsonCase {
  json in;
  std::string_view want;
};

// Every row checks both functions, so on success EncodeJSON must return MarshalJSON's text. The
// number rows pin the exponent thresholds: 1e20 prints all 21 digits and 0.000001 stays fixed,
// while 1e21 becomes "1e+21" and 1e-7 has a one-digit negative exponent. 0x7f and '/' pass through
// unescaped.
TEST(MarshalJSONTest, SortedCompactAndEscapedLikeGo) {
  const JsonCase cases[] = {
      {json(nullptr), "null"},
      {json(true), "true"},
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      // Byte order: upper case, then '_', then lower case, then non-ASCII.
      {json{{"\xC3\xA9", 1}, {"a", 2}, {"_", 3}, {"Z", 4}, {"B", 5}},
       "{\"B\":5,\"Z\":4,\"_\":3,\"a\":2,\"\xC3\xA9\":1}"},
      {json{{"outer", {{"y", json::array({1, "two", nullptr})}, {"x", false}}}},
       R"({"outer":{"x":false,"y":[1,"two",null]}})"},
      {json("<a href='x'>&amp;</a>"), R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {json(std::string("\x01\x1f\b\f\n\r\t\"\\/\x7f", 11)), R"("\u0001\u001f\b\f\n\r\t\"\\/)"
                                                             "\x7f\""},
      {json(std::string("nul\0byte", 8)), R"("nul\u0000byte")"},
      {json("line\xE2\x80\xA8sep\xE2\x80\xA9"), R"("line\u2028sep\u2029")"},
      {json("h\xC3\xA9llo \xF0\x9F\x98\x80"), "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {json("bad\xFF"
            "byte\xE6\x97"),
       R"("bad\ufffdbyte\ufffd\ufffd")"},
      {json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
      {json(0), "0"},
      {json(-5), "-5"},
      {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(2.5), "2.5"},
      {json(1.0), "1"},
      {json(-0.0), "-0"},
      {json(0.1), "0.1"},
      {json(1e20), "100000000000000000000"},
      {json(1e21), "1e+21"},
      {json(0.000001), "0.000001"},
      {json(1e-7), "1e-7"},
      {json(1.5e-10), "1.5e-10"},
      {json(123456789.125), "123456789.125"},
      {json::binary({}), R"("")"},
      {json::binary({0x01}), R"("AQ==")"},
      {json::binary({0x01, 0x02}), R"("AQI=")"},
      {json::binary({0x01, 0x02, 0x03, 0xFF}), R"("AQID/w==")"},
      // An execution message as the command service receives it.
      {json{{"runtime", "1m0.25s"},
            {"execExitCode", 124},
            {"errs", {"context deadline exceeded", "execution status timedout"}}},
       R"({"errs":["context deadline exceeded","execution status timedout"],)"
       R"("execExitCode":124,"runtime":"1m0.25s"})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.in);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(EncodeJSON(c.in), c.want);
  }
}

TEST(MarshalJSONTest, EscapedTextReadsBackAsTheSameValue) {
  const json value = {{"k<>&", "v\xE2\x80\xA8<script>\"\\\x01"}, {"n", {1.25, -3, 1e-9}}};
  auto text = MarshalJSON(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(json::parse(*text), value);
}

// The nested -Inf row shows that the error from inside an array inside an object reaches the
// caller with the offending value named. Every row also checks that EncodeJSON returns an empty
// string.
TEST(MarshalJSONTest, UnsupportedValuesFail) {
  const struct {
    json in;
    std::string_view want;
  } cases[] = {
      {json(std::nan("")), "json: unsupported value: NaN"},
      {json(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {json{{"a", json::array({1, -std::numeric_limits<double>::infinity()})}},
       "json: unsupported value: -Inf"},
      {json(json::value_t::discarded), "json: unsupported value: discarded"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()), c.want);
    EXPECT_EQ(EncodeJSON(c.in), "");
  }
}

}  // namespace
}  // namespace tolvex::base
