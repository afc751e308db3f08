// UTF-8 decoding with Go's rules: an invalid or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF decodes as U+FFFD of width one byte, so every byte of
// any text belongs to exactly one rune.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t width;   // bytes consumed: 1 to 4; 0 only for an empty input
};

// Decodes the first rune of `s`.
DecodedRune DecodeRune(std::string_view s);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of runes in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

// `s` with each invalid byte replaced by U+FFFD (as Go's conversion to a rune list and back
// does).
std::string ToValidUTF8(std::string_view s);

// Whether Go counts `r` as printable: letters, marks, numbers, punctuation, symbols and the
// ASCII space (Unicode 15.0.0).
bool IsPrint(char32_t r);

namespace internal {
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangesSize;
}  // namespace internal

}  // namespace tolvex::base
