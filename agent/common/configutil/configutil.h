// Readers of configuration values that fall back to a default or a bound instead of failing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace tolvex::configutil {

// The duration written in `text` ("300s", "5m", "1h30m", "0"), or `default_seconds` when it
// does not parse; the fallback is logged (debug only) as
// "config option: <name> using default duration <default>, : <parse error>". Parsed values
// are not bounded: zero and negative durations come back unchanged.
base::Duration GetIntervalOrDefault(std::string_view name, std::string_view text,
                                    int64_t default_seconds);

// `value` bounded to [min, max], the minimum checked first (so with min > max the result is
// always min). A bound that applies is logged (debug only).
int64_t GetIntOrDefault(std::string_view name, int64_t value, int64_t min, int64_t max);

}  // namespace tolvex::configutil
