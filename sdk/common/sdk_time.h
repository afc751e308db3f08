// Time values on the wire: SDKTime (RFC 3339 with an optional fraction of up to nine digits),
// SDKDate (YYYY-MM-DD) and the HTTP date forms of headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/clock.h"

namespace tolvex::sdk {

// A point in time with nanosecond precision and the UTC offset it was written with. The
// default value is the zero time, 0001-01-01T00:00:00Z (JSON null reads as it).
class SDKTime {
 public:
  SDKTime() = default;
  // A time in UTC.
  static SDKTime FromTimePoint(base::TimePoint tp);
  // `unix_seconds` and `nanos` (0..999999999) since 1970 in UTC, shown with `offset_seconds`
  // east of UTC, or as "Z" when `utc`.
  static SDKTime FromUnix(int64_t unix_seconds, int32_t nanos = 0, bool utc = true,
                          int32_t offset_seconds = 0);

  // RFC 3339 with an optional fraction: "2006-01-02T15:04:05.999999999Z07:00".
  static absl::StatusOr<SDKTime> Parse(std::string_view text);

  // RFC 3339, fraction without trailing zeros, "Z" for UTC, otherwise "+hh:mm"/"-hh:mm".
  std::string Format() const;
  // As a point on the system clock (saturated outside its range).
  base::TimePoint ToTimePoint() const;

  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t unix_seconds() const { return unix_seconds_; }
  int32_t nanos() const { return nanos_; }
  bool utc() const { return utc_; }
  int32_t offset_seconds() const { return offset_seconds_; }

  // Same instant (the offset it is shown with does not matter).
  friend bool operator==(const SDKTime& a, const SDKTime& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }

  // Seconds from 1970-01-01 back to 0001-01-01.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  bool utc_ = true;
  int32_t offset_seconds_ = 0;
};

// A calendar date; the default is the zero date 0001-01-01.
struct SDKDate {
  int year = 1;
  int month = 1;
  int day = 1;

  // "2006-01-02".
  static absl::StatusOr<SDKDate> Parse(std::string_view text);
  std::string Format() const;
  bool IsZero() const { return year == 1 && month == 1 && day == 1; }
  friend bool operator==(const SDKDate&, const SDKDate&) = default;
};

// The HTTP date of RFC 7231 in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(base::TimePoint tp);

// The layouts a Date or Last-Modified header may use, in the order they are tried.
inline constexpr std::string_view kHeaderTimeLayouts[] = {
    "2006-01-02T15:04:05.999999999Z07:00",  // RFC 3339 with fraction
    "2006-01-02T15:04:05Z07:00",            // RFC 3339
    "Mon, 02 Jan 2006 15:04:05 MST",        // RFC 1123
    "Mon, _2 Jan 2006 15:04:05 MST",        // RFC 1123, blank-padded day
    "Monday, 02-Jan-06 15:04:05 MST",       // RFC 850
    "Mon Jan _2 15:04:05 2006",             // asctime
};

// Parses `text` with the header layout at `index` of kHeaderTimeLayouts.
absl::StatusOr<SDKTime> ParseWithHeaderLayout(std::string_view text, size_t index);
// Tries every header layout in order; fails with
// "Could not parse time: %s with formats: %s".
absl::StatusOr<SDKTime> ParseHeaderTime(std::string_view text);

}  // namespace tolvex::sdk
