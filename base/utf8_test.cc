/*
 * Table tests for the UTF-8 helpers. Decoding is checked at the edges of each sequence length and
 * for every kind of invalid input. Counting, validation and repair share one table, so they must
 * agree on what an invalid byte is. Encoding results are fed back through the decoder, and IsPrint
 * is checked against the header's rule.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tolvex::base {
namespace {

struct DecodeCase {
  std::string_view in;
  char32_t rune;
  size_t width;
};

// The valid cases sit on the first and last values of each sequence length. Every invalid case
// must consume exactly one byte.
TEST(DecodeRuneTest, FollowsGoRules) {
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string_view("\x00", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid: each consumes exactly one byte.
      {"\x80", kRuneError, 1},
      {"\xBF", kRuneError, 1},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xC2", kRuneError, 1},              // truncated
      {"\xC2\x41", kRuneError, 1},          // bad continuation
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xED\xBF\xBF", kRuneError, 1},      // surrogate
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xF0\x9F\x98", kRuneError, 1},  // truncated
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(std::string(c.in));
  }
}

// Each input is run through RuneCount, ValidUTF8 and ToValidUTF8 together.
struct CountCase {
  std::string_view in;
  size_t runes;
  bool valid;
  std::string_view valid_form;
};

TEST(RuneCountTest, CountsEachInvalidByteOnce) {
  const CountCase cases[] = {
      {"", 0, true, ""},
      {"abc", 3, true, "abc"},
      {"h\xC3\xA9llo", 5, true, "h\xC3\xA9llo"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2, true, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"a\xFF"
       "b",
       3, false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE6\x97", 2, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", 3, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", 1, true, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.valid_form) << testing::PrintToString(std::string(c.in));
  }
}

TEST(AppendRuneTest, EncodesAndReplacesInvalidValues) {
  const struct {
    char32_t r;
    std::string_view want;
  } cases[] = {
      {'a', "a"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRune(out, c.r);
    EXPECT_EQ(out, c.want) << static_cast<uint32_t>(c.r);
    // The output must decode as one rune covering its whole length, replacements included.
    EXPECT_EQ(DecodeRune(out).width, out.size());
  }
}

// The expected values follow the header's rule: letters, marks, numbers, punctuation, symbols and
// the ASCII space count. Controls such as 0x1F, surrogates such as 0xD800, and values outside
// every range do not.
TEST(IsPrintTest, MatchesGoCategories) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {' ', true},      {'~', true},
      {'a', true},      {0x1F, false},
      {0x7F, false},    {0x85, false},
      {0xA0, false},    {0xA1, true},
      {0xAD, false},    {0xE9, true},
      {0x378, false},   {0x2000, false},
      {0x2028, false},  {0x20AC, true},
      {0x3000, false},  {0x4E00, true},
      {0xD800, false},  {0xE000, false},
      {0xFEFF, false},  {0xFFFD, true},
      {0x1F600, true},  {0x1FAE8, true} /* new in Unicode 15.0 */,
      {0xE0001, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace tolvex::base
