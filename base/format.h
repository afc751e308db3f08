// Go's text forms of values, so that messages read exactly as the cloud services and the
// operators expect: durations ("5m0s", "2.5s", "250ms"), parsing of duration texts ("1h30m").
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tolvex::base
