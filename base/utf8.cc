/*
 * Decodes UTF-8 by Go's rules and builds the rest on that decoder. Validation, counting and repair
 * each walk the text one DecodeRune at a time, treating rune kRuneError with width 1 as an invalid
 * byte. AppendRune encodes a rune back, and IsPrint binary-searches a range table that must be
 * sorted ascending.
 */
#include "base/utf8.h"

#include <algorithm>

namespace tolvex::base {

DecodedRune DecodeRune(std::string_view s) {
  // Width 0 occurs only here. Every caller loops only while input remains, so it never stalls on
  // it.
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // An invalid byte consumes one byte, so decoding resumes at the very next byte.
  constexpr DecodedRune kInvalid{kRuneError, 1};

  // The lead byte fixes the length and the range the second byte must fall in; these ranges
  // exclude overlong forms, surrogates and values above U+10FFFF.
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong forms.
  // Continuation bytes as leads and bytes from 0xF5 up fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    // 0xE0 needs a second byte of at least 0xA0, because anything lower encodes below U+0800. 0xED
    // stops at 0x9F to exclude surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    // 0xF0 needs a second byte of at least 0x90, or the value would be below U+10000. 0xF4 stops
    // at 0x8F to cap the value at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < width) {
    // A truncated sequence is still one invalid byte at a time.
    return kInvalid;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // For example, 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A real U+FFFD decodes with width 3, so only width 1 marks an invalid byte.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Mapping surrogates and out-of-range values to U+FFFD ensures every appended sequence decodes
  // back with its own length.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For example, 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      // Valid sequences, including a genuine U+FFFD, are copied unchanged.
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool IsPrint(char32_t r) {
  const internal::RuneRange* begin = internal::kPrintRanges;
  const internal::RuneRange* end = begin + internal::kPrintRangesSize;
  // The first range whose upper end is at or above r.
  const auto* it = std::lower_bound(
      begin, end, r, [](const internal::RuneRange& range, char32_t v) { return range.hi < v; });
  // The range found may begin above r, meaning r lies in a gap between ranges. Running off the end
  // means r is above every range.
  return it != end && it->lo <= r;
}

}  // namespace tolvex::base
