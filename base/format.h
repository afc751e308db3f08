// Go's text forms of values, so that messages read exactly as the cloud services and the
// operators expect: durations ("5m0s", "2.5s", "250ms"), parsing of duration texts ("1h30m"),
// %v of lists ("[a b]") and absent values ("<nil>"), %q quoting.
//
// With fmt (and so with TLOG): wrap a value to print it in Go's %v form,
//   TLOG("took: {}", GoDur{elapsed});        // took: 1.25s
//   TLOG("ids: {}", GoV(ids));               // ids: [a b c]
//   TLOG("name: {}", Quote(name));           // name: "x\ty"
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"

namespace tolvex::base {

// Parses a duration text: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit out of "ns", "us" ("µs" and "μs" too), "ms", "s", "m", "h";
// "0" alone is also valid. Errors carry Go's texts, for example
//   time: invalid duration "abc"
//   time: missing unit in duration "5"
//   time: unknown unit "x" in duration "5x"
// A value beyond the range of a signed 64-bit count of nanoseconds is invalid.
absl::StatusOr<Duration> ParseGoDuration(std::string_view text);

// The duration's text with unit suffixes: "1h30m0s", "5m0s", "2.5s", "250ms", "1.5µs", "1ns",
// "0s", "-2s". Below one second the largest unit that keeps the value at or above 1 is used.
std::string FormatGoDuration(Duration d);

// Rounds `d` to the nearest multiple of `m`, halves away from zero, saturating at the limits
// of Duration; `m` <= 0 returns `d` unchanged. Elapsed times are shown rounded to whole
// milliseconds: FormatGoDuration(RoundDuration(d, std::chrono::milliseconds(1))).
Duration RoundDuration(Duration d, Duration m);

// An elapsed time as the logs show it ("took: %v"): rounded to whole milliseconds.
std::string FormatElapsed(Duration d);

// %q of a text: double quotes, with \a \b \f \n \r \t \v \\ \" escapes, \xNN for each byte
// that is not valid UTF-8 and for other control characters below U+0080, \uNNNN or
// \UNNNNNNNN for other runes that are not printable; printable runes are kept as they are.
std::string Quote(std::string_view s);

// %v of a floating-point number: the shortest text that reads back to the same value, in
// exponent form when the exponent is below -4 or at least 6 ("2.5", "100000", "1e+06",
// "1e-05", "+Inf", "NaN").
std::string FormatGoFloat(double v);

// Appends a value in Go's %v form. Handles durations, texts, booleans, numbers,
// absl::Status (its message, or <nil> when OK), optionals and smart pointers (<nil> when
// empty), maps ("map[k:v k2:v2]", keys in the map's order) and other ranges ("[a b]"); any other
// type that fmt can print is printed with "{}".
template <typename T>
void AppendGo(std::string& out, const T& v);

// A value printed by fmt in Go's %v form.
template <typename T>
struct GoValue {
  const T& v;
};
template <typename T>
GoValue<T> GoV(const T& v) {
  return GoValue<T>{v};
}
// A list printed as "[a b]"; the same as GoV, named for readability at call sites.
template <typename T>
GoValue<T> GoList(const T& v) {
  return GoValue<T>{v};
}

// A duration printed by fmt in Go's form ("5m0s").
struct GoDur {
  Duration d;
};

// %v of one value.
template <typename T>
std::string GoString(const T& v) {
  std::string out;
  AppendGo(out, v);
  return out;
}

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
concept Mapping = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  std::begin(m)->first;
  std::begin(m)->second;
};

template <typename T>
concept Range = requires(const T& r) {
  std::begin(r);
  std::end(r);
};

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

}  // namespace internal

template <typename T>
void AppendGo(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::IsDuration<U>::value) {
    out += FormatGoDuration(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (internal::Text<U>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    out += FormatGoFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, absl::Status>) {
    if (v.ok()) {
      out += "<nil>";
    } else {
      out += std::string_view(v.message().data(), v.message().size());
    }
  } else if constexpr (internal::IsOptional<U>::value || internal::IsSmartPtr<U>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      AppendGo(out, *v);
    }
  } else if constexpr (internal::Mapping<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      AppendGo(out, key);
      out += ':';
      AppendGo(out, value);
    }
    out += ']';
  } else if constexpr (internal::Range<U>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      AppendGo(out, item);
    }
    out += ']';
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace tolvex::base

template <typename T>
struct fmt::formatter<tolvex::base::GoValue<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tolvex::base::GoValue<T>& g, Ctx& ctx) const {
    std::string text;
    tolvex::base::AppendGo(text, g.v);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<tolvex::base::GoDur> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tolvex::base::GoDur& g, Ctx& ctx) const {
    std::string text = tolvex::base::FormatGoDuration(g.d);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
