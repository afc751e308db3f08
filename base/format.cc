/*
 * Implements Go-style duration parsing and formatting, rounding, %q quoting and float text.
 * ParseGoDuration walks the text as number-unit pairs and adds up nanoseconds in an unsigned
 * 64-bit total bounded by 2^63, so the most negative duration can still be reached.
 * FormatGoDuration fills a fixed buffer from its end backwards, using FormatFrac and FormatInt.
 * Quote decodes UTF-8 rune by rune, while QuoteBytes escapes byte by byte for parser messages.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "absl/status/status.h"
#include "base/utf8.h"

namespace tolvex::base {
namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of the most negative int64. Parse limits are checked against it, and the
// sign later decides whether the total fits.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The quoting of the duration parser's messages: printable ASCII as is (with the quote and
// the backslash escaped), every other byte as \xNN. It differs from Quote on purpose: texts read
// from a configuration file are shown byte by byte.
std::string QuoteBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Bytes from 0x80 up and control bytes below space are hex-escaped; for example, a tab becomes
    // \x09.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

absl::Status InvalidDuration(std::string_view orig) {
  return absl::InvalidArgumentError("time: invalid duration " + QuoteBytes(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow of the integer part.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The check before multiplying keeps x*10 from wrapping, and the check after it keeps the
    // total at or below 2^63.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits past the precision of 63 bits are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // After an overflow the remaining digits are still consumed, so the unit that follows can be
    // found, but they add nothing to x or scale.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // scale tracks 10 to the power of the digits kept, so ".5" gives x=5 and scale=10, meaning
    // 0.5.
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitOf(std::string_view u, uint64_t& unit) {
  static const struct {
    std::string_view name;
    uint64_t value;
  } kUnits[] = {
      {"ns", kNs},
      {"us", kUs},
      {"\xC2\xB5s", kUs} /* U+00B5 micro sign */,
      {"\xCE\xBCs", kUs} /* U+03BC Greek mu */,
      {"ms", kMs},
      {"s", kSec},
      {"m", kMin},
      {"h", kHour},
  };
  for (const auto& entry : kUnits) {
    // Only an exact match counts, so "Ms" or "sec" fails and the caller reports an unknown unit.
    if (entry.name == u) {
      unit = entry.value;
      return true;
    }
  }
  return false;
}

// Writes the fraction v/10^prec (".25") before `w`, without trailing zeros and without the
// point when the fraction is zero; returns v/10^prec.
uint64_t FormatFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  // Digits come least significant first, and zeros are skipped until the first non-zero digit. So
  // 1500000000 with prec 9 writes ".5" and returns 1.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

absl::StatusOr<Duration> ParseGoDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "-0" and "+0" need no unit; any other number without a unit is rejected further down.
  if (s == "0") return Duration::zero();
  if (s.empty()) return InvalidDuration(orig);

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    // pre records whether integer digits were read, so ".5s" is accepted while "." alone is not.
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);  // a lone "." or "-.s"

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    // The unit runs up to the next digit or point, so a number at the end of the text has no unit.
    if (i == 0) {
      return absl::InvalidArgumentError("time: missing unit in duration " + QuoteBytes(orig));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return absl::InvalidArgumentError("time: unknown unit " + QuoteBytes(u) + " in duration " +
                                        QuoteBytes(orig));
    }
    // Checked before v *= unit. For example, "2562048h" is more than 2^63 ns and is rejected.
    if (v > kTwo63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return InvalidDuration(orig);
    }
    d += v;
    // The running total may reach 2^63 exactly, which is allowed only for a negative result.
    if (d > kTwo63) return InvalidDuration(orig);
  }
  if (neg) {
    // -2^63 is representable; its negation in unsigned arithmetic is itself.
    return Duration(static_cast<int64_t>(uint64_t{0} - d));
  }
  // A positive total of exactly 2^63 does not fit int64. So "9223372036854.775808s" is invalid,
  // while "-9223372036854.775808s" is valid.
  if (d > kTwo63 - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

std::string FormatGoDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Negation in unsigned arithmetic gives the magnitude even for the minimum count, which has no
  // positive int64 form.
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = uint64_t{0} - u;

  // Below one second the value is shown in a single unit with a fraction; for example, 1500 ns
  // uses prec 3 and becomes "1.5µs".
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < kUs) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, as two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Writes nine fraction digits of seconds, then seconds mod 60, then minutes mod 60, then the
    // remaining hours. So 5400 s gives "1h30m0s", and zero minutes are still written when hours
    // follow.
    u = FormatFrac(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Duration RoundDuration(Duration d, Duration m) {
  const int64_t dc = d.count();
  const int64_t mc = m.count();
  // A non-positive multiple returns d unchanged, which also avoids a division by zero.
  if (mc <= 0) return d;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Compares 2x with y in unsigned arithmetic, where doubling a value below 2^63 cannot wrap.
    // Exactly half is not less than half, so halves round away from zero.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = dc % mc;
  if (dc < 0) {
    // The C++ remainder takes the dividend's sign, so r is negated to a magnitude. For example,
    // -1500 rounded to 1000 gives r=500, which is not less than half, so the result is -2000.
    r = -r;
    if (less_than_half(r, mc)) return Duration(dc + r);
    // dc - mc + r may overflow; then the result saturates.
    if (dc >= std::numeric_limits<int64_t>::min() + (mc - r)) return Duration(dc - (mc - r));
    return Duration::min();
  }
  // For example, 1499 with m=1000 gives r=499 and 998 < 1000, so the result is 1000; 1500 rounds
  // up to 2000.
  if (less_than_half(r, mc)) return Duration(dc - r);
  if (dc <= std::numeric_limits<int64_t>::max() - (mc - r)) return Duration(dc + (mc - r));
  return Duration::max();
}

std::string FormatElapsed(Duration d) {
  // For example, 1234567800 ns rounds to 1235000000 ns and prints "1.235s".
  return FormatGoDuration(RoundDuration(d, std::chrono::milliseconds(1)));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    // Only a one-byte RuneError is taken as an invalid byte, and it is escaped from the raw byte
    // value.
    if (r == kRuneError && d.width == 1) {
      const auto b = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      // The quote and the backslash keep their raw byte after an added backslash.
      out += raw;
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // The remaining controls below space, and 0x7F, get two hex digits. Other non-printable
        // runes get four digits below U+10000 and eight digits above.
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out += kHex[(r >> 4) & 0xF];
          out += kHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatGoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back to v, from the scientific form "d.ddde+XX".
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back to v; for
  // example, 1000000 gives "1e+06".
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const bool neg = !mantissa.empty() && mantissa[0] == '-';
  if (neg) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 1000000 has exp 6 and keeps the exponent form, while 100000 has exp 5 and takes the plain
  // form.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int abs_exp = exp < 0 ? -exp : exp;
    // The exponent is padded to at least two digits, as in "1e-05".
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  // Plain form: the point goes after exp + 1 digits.
  const int point = exp + 1;
  // For example, 0.00025 has digits "25", exp -4 and point -3, which gives "0.00025".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace tolvex::base
