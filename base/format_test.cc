/*
 * Tests the Go-style duration parser and formatter, duration rounding, elapsed-time formatting,
 * string quoting, float formatting and the fmt wrappers that print values in Go's default forms.
 * Most tests are table-driven: a local struct pairs an input with the wanted result, and a loop
 * checks each row and streams the input into the failure message so the failing row can be found.
 * The parse and format tables both pin the signed 64-bit nanosecond limits at each end. One test
 * feeds the formatter's output back into the parser to check that the two agree.
 */
#include "base/format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Edge values for the cases at both ends of the range that parsing accepts and formatting prints.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// `want` is converted to Duration when the row is built, so comparing count() values checks the
// exact tick count whatever unit the row was written in.
struct ParseCase {
  std::string_view in;
  Duration want;
};

// Rows cover an optional sign, fractions with digits missing on either side of the point, several
// units in any order ("10.5s4m") and the exact int64 extremes. In "-9223372036s854ms775us808ns"
// the leading sign applies to the whole sum, and the total reaches kMin even though its magnitude
// is one more than kMax. Likewise, 2562047h = 9223369200s, and adding 47m16.854775808s lands
// exactly on kMin.
TEST(ParseGoDurationTest, AcceptsGoSyntax) {
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"300s", seconds(300)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"0s", Duration::zero()},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"5m", minutes(5)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"3h30m", minutes(210)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      // More digits after the point than a nanosecond needs.
      {"0.3333333333333333333h", minutes(20)},
      // 2^53 + 1 is not exact in a double; the integer part must not go through one.
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      // Stops gathering fraction digits before they overflow.
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  // ASSERT rather than EXPECT, because dereferencing `got` on the next line would read a value
  // that is absent after a failed parse.
  for (const auto& c : cases) {
    auto got = ParseGoDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// `want` is the complete status message, including the quoted input.
struct ErrorCase {
  std::string_view in;
  std::string_view want;
};

// The expected messages take three forms. An input with no number, or one out of range, is an
// invalid duration. A trailing number with no unit is a missing unit, as in "1h5". Anything else
// after a number is an unknown unit, and the whole run is quoted: "1hh" gives "hh". Non-printable
// and non-UTF-8 bytes show as lowercase \xNN in the message. "9223372036854775.808us" fails here
// while its negative form is accepted, because the negative limit is one larger.
TEST(ParseGoDurationTest, RejectsWithGoTexts) {
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1hh", R"(time: unknown unit "hh" in duration "1hh")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"5\n", R"(time: unknown unit "\x0a" in duration "5\x0a")"},
      // Beyond a signed 64-bit count of nanoseconds.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  // The streamed got->count() is evaluated only when the assertion fails, which is exactly when
  // `got` holds a value.
  for (const auto& c : cases) {
    auto got = ParseGoDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(std::string(got.status().message()), c.want) << c.in;
  }
}

// A duration and the exact text it must format to.
struct FormatCase {
  Duration in;
  std::string_view want;
};

// The rows show how the unit is chosen: nanoseconds below 1µs, the micro sign below 1ms,
// milliseconds below 1s, and otherwise h/m/s. Once a larger unit appears, zero minutes and seconds
// are kept ("1h0m0s"), and fractional seconds lose trailing zeros ("1m0.25s"). For example,
// 999999999ns stays under a second, so it prints as "999.999999ms". kMin ends in ...808, which
// cannot come from negating the count in int64 first.
TEST(FormatGoDurationTest, MatchesGoTexts) {
  const FormatCase cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {minutes(5), "5m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(1) + milliseconds(250), "1m0.25s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1), "-1ns"},
      {milliseconds(-1500), "-1.5s"},
      {hours(-2), "-2h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGoDuration(c.in), c.want) << c.in.count();
  }
}

// Each value, including both extremes and a negative one, must parse back to the same count from
// its formatted text.
TEST(FormatGoDurationTest, RoundTripsThroughParse) {
  const Duration values[] = {nanoseconds(1),      nanoseconds(1500), milliseconds(250),
                             milliseconds(61250), minutes(90),       hours(100) + nanoseconds(7),
                             nanoseconds(kMax),   nanoseconds(kMin), seconds(-75)};
  for (Duration d : values) {
    auto back = ParseGoDuration(FormatGoDuration(d));
    ASSERT_TRUE(back.ok()) << FormatGoDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

// `d` is rounded to a multiple of `m`.
struct RoundCase {
  Duration d;
  Duration m;
  Duration want;
};

// Rows show that a zero or negative `m` returns `d` unchanged, and that exact halves round away
// from zero (2m30s → 3m, -2m30s → -3m). Results past int64 saturate: 9e18 to a multiple of 5e18
// would give 1e19, so the result is kMax. 8e18 to a multiple of 3e18 gives 9e18, which still fits.
// The last row has d = m − 1 with m = 3·2^61, so twice the remainder exceeds int64, yet the
// expected result rounds up to m.
TEST(RoundDurationTest, HalvesAwayFromZeroAndSaturates) {
  const RoundCase cases[] = {
      {Duration::zero(), seconds(1), Duration::zero()},
      {minutes(1), seconds(-11), minutes(1)},
      {minutes(1), Duration::zero(), minutes(1)},
      {minutes(1), nanoseconds(1), minutes(1)},
      {minutes(2) + seconds(10), minutes(1), minutes(2)},
      {minutes(2) + seconds(30), minutes(1), minutes(3)},
      {minutes(2) + seconds(50), minutes(1), minutes(3)},
      {-minutes(2) - seconds(10), minutes(1), -minutes(2)},
      {-minutes(2) - seconds(30), minutes(1), -minutes(3)},
      {-minutes(2) - seconds(50), minutes(1), -minutes(3)},
      {nanoseconds(1499999), milliseconds(1), milliseconds(1)},
      {nanoseconds(1500000), milliseconds(1), milliseconds(2)},
      {nanoseconds(8000000000000000000), nanoseconds(3000000000000000000),
       nanoseconds(9000000000000000000)},
      {nanoseconds(9000000000000000000), nanoseconds(5000000000000000000), nanoseconds(kMax)},
      {nanoseconds(-8000000000000000000), nanoseconds(3000000000000000000),
       nanoseconds(-9000000000000000000)},
      {nanoseconds(-9000000000000000000), nanoseconds(5000000000000000000), nanoseconds(kMin)},
      {nanoseconds((int64_t{3} << 61) - 1), nanoseconds(int64_t{3} << 61),
       nanoseconds(int64_t{3} << 61)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundDuration(c.d, c.m).count(), c.want.count())
        << c.d.count() << " to " << c.m.count();
  }
}

// The rows show rounding to whole milliseconds with halves going up before Go-style formatting.
// 1234567890ns is 1234.57ms, which becomes "1.235s". 499µs becomes 0, printed "0s", while 500µs
// becomes "1ms". 60.2504s becomes 60250ms, printed "1m0.25s".
TEST(FormatElapsedTest, WholeMilliseconds) {
  EXPECT_EQ(FormatElapsed(nanoseconds(1234567890)), "1.235s");
  EXPECT_EQ(FormatElapsed(microseconds(499)), "0s");
  EXPECT_EQ(FormatElapsed(microseconds(500)), "1ms");
  EXPECT_EQ(FormatElapsed(minutes(1) + microseconds(250400)), "1m0.25s");
}

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xC3", R"("\xc3")"},
      {"\xE6\x97", R"("\xe6\x97")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong form of /
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Printable runes stay as they are.
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},  // U+263A
      {"h\xC3\xA9llo \xE6\x97\xA5", "\"h\xC3\xA9llo \xE6\x97\xA5\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is printable
      // Runes that are not printable: spaces other than U+0020, format characters, private
      // use, unassigned and the highest code point.
      {"!\xC2\xA0!\xE2\x80\x80!\xE3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  // The message streams `want` rather than `in`, since raw control or invalid bytes in the input
  // may not print readably.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Every control character below U+0080: the seven with a letter escape use it, the rest \xNN.
TEST(QuoteTest, ControlCharacters) {
  // Each input is stored as a single char and wrapped in a string_view of length 1, so 0x00 is a
  // one-byte input rather than an empty C string.
  const struct {
    char c;
    std::string_view want;
  } cases[] = {
      {0x00, R"("\x00")"}, {0x01, R"("\x01")"}, {0x02, R"("\x02")"}, {0x03, R"("\x03")"},
      {0x04, R"("\x04")"}, {0x05, R"("\x05")"}, {0x06, R"("\x06")"}, {0x07, R"("\a")"},
      {0x08, R"("\b")"},   {0x09, R"("\t")"},   {0x0a, R"("\n")"},   {0x0b, R"("\v")"},
      {0x0c, R"("\f")"},   {0x0d, R"("\r")"},   {0x0e, R"("\x0e")"}, {0x0f, R"("\x0f")"},
      {0x10, R"("\x10")"}, {0x11, R"("\x11")"}, {0x12, R"("\x12")"}, {0x13, R"("\x13")"},
      {0x14, R"("\x14")"}, {0x15, R"("\x15")"}, {0x16, R"("\x16")"}, {0x17, R"("\x17")"},
      {0x18, R"("\x18")"}, {0x19, R"("\x19")"}, {0x1a, R"("\x1a")"}, {0x1b, R"("\x1b")"},
      {0x1c, R"("\x1c")"}, {0x1d, R"("\x1d")"}, {0x1e, R"("\x1e")"}, {0x1f, R"("\x1f")"},
      {0x7f, R"("\x7f")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(std::string_view(&c.c, 1)), c.want) << static_cast<int>(c.c);
  }
}

struct FloatCase {
  double in;
  std::string_view want;
};

TEST(FormatGoFloatTest, MatchesGoPercentV) {
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGoFloat(c.in), c.want) << c.want;
  }
}

// The expectations show Go %v forms. Sequences are space-separated inside brackets and nest. Maps
// print as "map[k:v ...]". An absent optional, a null pointer, nullptr and an OK status all print
// as "<nil>", while an error status prints its message. Durations and floats use the Go formatters
// above. `counts` is a std::map, which already orders its keys, so this row does not show whether
// the wrapper sorts. GoString returns the text directly, without fmt::format.
TEST(GoValueTest, PrintsGoDefaultForms) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<std::string> none;
  const std::vector<std::vector<int>> nested = {{1, 2}, {3}};
  const std::vector<Duration> durations = {minutes(5), milliseconds(250)};
  const std::map<std::string, int> counts = {{"b", 2}, {"a", 1}};
  const std::optional<int> absent;
  const std::optional<std::string> present = "x";
  const std::shared_ptr<int> null_ptr;
  const std::vector<absl::Status> errs = {absl::OkStatus(), absl::InternalError("boom")};

  EXPECT_EQ(fmt::format("{}", GoList(names)), "[a b c]");
  EXPECT_EQ(fmt::format("{}", GoList(none)), "[]");
  EXPECT_EQ(fmt::format("{}", GoV(nested)), "[[1 2] [3]]");
  EXPECT_EQ(fmt::format("{}", GoV(durations)), "[5m0s 250ms]");
  EXPECT_EQ(fmt::format("{}", GoV(counts)), "map[a:1 b:2]");
  EXPECT_EQ(fmt::format("{}", GoV(absent)), "<nil>");
  EXPECT_EQ(fmt::format("{}", GoV(present)), "x");
  EXPECT_EQ(fmt::format("{}", GoV(null_ptr)), "<nil>");
  EXPECT_EQ(fmt::format("{}", GoV(nullptr)), "<nil>");
  EXPECT_EQ(fmt::format("{}", GoV(errs)), "[<nil> boom]");
  EXPECT_EQ(fmt::format("{}", GoV(true)), "true");
  EXPECT_EQ(fmt::format("{}", GoV(2.5)), "2.5");
  EXPECT_EQ(fmt::format("{}", GoV(int64_t{-7})), "-7");
  EXPECT_EQ(fmt::format("{}", GoV(std::chrono::seconds(90))), "1m30s");
  EXPECT_EQ(GoString(std::vector<double>{1e6, 0.5}), "[1e+06 0.5]");
}

// GoDur opts a single duration into the Go form. A bare chrono value still goes through fmt's
// chrono formatter, so 1500ms stays "1500ms" instead of "1.5s".
TEST(GoValueTest, DurationWrapperLeavesChronoFormattingAlone) {
  EXPECT_EQ(fmt::format("took: {}", GoDur{milliseconds(61250)}), "took: 1m1.25s");
  EXPECT_EQ(fmt::format("{}", GoDur{Duration::zero()}), "0s");
  // fmt's own chrono form is still there for code that wants it.
  EXPECT_EQ(fmt::format("{}", std::chrono::seconds(5)), "5s");
  EXPECT_EQ(fmt::format("{}", std::chrono::milliseconds(1500)), "1500ms");
}

}  // namespace
}  // namespace tolvex::base
