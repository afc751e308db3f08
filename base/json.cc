/*
 * Serializes nlohmann::json values to compact text. Append walks the value recursively and writes
 * scalars directly, floats through AppendFloat, strings through AppendJSONString and binary values
 * as quoted base64 from Base64. The first failure, a non-finite float or a discarded value, is
 * returned up through every enclosing array and object. MarshalJSON then returns that error
 * instead of the partial text, and EncodeJSON turns the error into an empty string.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "absl/status/status.h"
#include "base/format.h"
#include "base/utf8.h"

namespace tolvex::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Padded base64 encoding. Each full 3-byte group becomes a 24-bit value, read out as four 6-bit
// indexes. A tail of one or two bytes is zero-extended and padded with '=' to four characters. For
// example, {0x01, 0x02} gives v = 0x010200, whose indexes 0, 16 and 8 yield "AQI", followed by
// "=".
std::string Base64(const nlohmann::json::binary_t& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // ceil(n/3)·4 characters, which is exactly the padded output length.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Magnitudes below 1e-6 or from 1e21 use exponent form, and zero (including -0.0, which prints as
// "-0") stays fixed. to_chars with no precision gives the shortest text that reads back to the
// same double in the chosen form.
absl::Status AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    return absl::InvalidArgumentError("json: unsupported value: " + FormatGoFloat(f));
  }
  const double abs = std::fabs(f);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];  // the fixed form of the largest value below 1e21 is short; this is ample
  auto res = std::to_chars(buf, buf + sizeof(buf), f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" reads "1e-7"; positive exponents keep two digits ("1e+21").
    const size_t n = text.size();
    // Scientific output from to_chars has at least two exponent digits, so a single leading zero
    // after "e-" is removed. "1.5e-10" is left alone because text[n-2] is '1'.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return absl::OkStatus();
}

// Appends v to out. On error, out keeps whatever partial text was written, and MarshalJSON
// discards it.
absl::Status Append(std::string& out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      out += "null";
      return absl::OkStatus();
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return absl::OkStatus();
    case Type::number_integer:
      out += std::to_string(v.get<int64_t>());
      return absl::OkStatus();
    // Kept separate from signed integers so that values above int64's maximum, such as the uint64
    // maximum, print in full.
    case Type::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return absl::OkStatus();
    case Type::number_float:
      return AppendFloat(out, v.get<double>());
    case Type::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return absl::OkStatus();
    case Type::binary:
      out += '"';
      out += Base64(v.get_binary());
      out += '"';
      return absl::OkStatus();
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        // Stops at the first failing element and returns its status.
        if (auto s = Append(out, item); !s.ok()) return s;
      }
      out += ']';
      return absl::OkStatus();
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map<std::string>, whose order is the byte
      // order of the names (char_traits compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        if (auto s = Append(out, item); !s.ok()) return s;
      }
      out += '}';
      return absl::OkStatus();
    }
    // Falls out of the switch to the error below.
    case Type::discarded:
      break;
  }
  return absl::InvalidArgumentError("json: unsupported value: discarded");
}

}  // namespace

// ASCII bytes are handled one at a time. Other bytes are decoded as a rune, so a valid rune is
// copied as its original bytes.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // 0x7f is neither below 0x20 nor one of these three characters, so it is written raw.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out += "\\u202";
      out += kHex[d.rune & 0xF];
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
}

absl::StatusOr<std::string> MarshalJSON(const nlohmann::json& value) {
  std::string out;
  if (auto s = Append(out, value); !s.ok()) return s;
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  auto text = MarshalJSON(value);
  // Every successful encoding writes at least one character ("null", quotes or brackets), so an
  // empty result always means failure.
  return text.ok() ? *std::move(text) : std::string();
}

}  // namespace tolvex::base
