/*
 * Reads configuration values without failing: a duration is parsed from text, falling back to a
 * default given in seconds, and an integer is clamped to a range. Each logs at debug level when it
 * substitutes a value.
 */
#include "agent/common/configutil/configutil.h"

#include <string>

#include "agent/common/logger/log.h"
#include "base/format.h"

namespace tolvex::configutil {

base::Duration GetIntervalOrDefault(std::string_view name, std::string_view text,
                                    int64_t default_seconds) {
  auto parsed = base::ParseGoDuration(text);
  if (parsed.ok()) return *parsed;
  // For example, a default_seconds of 300 gives a 300 s fallback, which is logged as "5m0s" next
  // to the parse error.
  base::Duration fallback = std::chrono::seconds(default_seconds);
  TDEBUG("config option: {} using default duration {}, : {}", name,
         base::FormatGoDuration(fallback), std::string(parsed.status().message()));
  return fallback;
}

int64_t GetIntOrDefault(std::string_view name, int64_t value, int64_t min, int64_t max) {
  if (value < min) {
    TDEBUG("config option:{} value:{} is less than min, using min:{}", name, value, min);
    return min;
  }
  if (value > max) {
    TDEBUG("config option:{} value:{} is greater than max, using max:{}", name, value, max);
    return max;
  }
  return value;
}

}  // namespace tolvex::configutil
