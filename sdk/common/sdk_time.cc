/*
 * Parses and formats wire time values: RFC 3339 times, YYYY-MM-DD dates and the header date forms.
 * A Scanner consumes text from left to right and moves its position only when a step succeeds.
 * ParseLayout reads the layout at a given index of kHeaderTimeLayouts into a Fields record.
 * ParseWithHeaderLayout then requires the whole text to be used, checks date and clock ranges, and
 * turns the wall clock and offset into Unix seconds. ParseHeaderTime tries every layout in order.
 * Formatting goes the other way, through ToCivil, which splits Unix seconds into calendar fields
 * with std::chrono.
 */
#include "sdk/common/sdk_time.h"

#include <array>
#include <chrono>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/format.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Index i is month i+1; Month() relies on this order. kDays is indexed by weekday::c_encoding,
// where Sunday is 0.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01, negative before it; 1970-01-02 gives 1. Callers check the date with
// ValidDate first.
int64_t DaysFromCivil(int y, int m, int d) {
  return sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(m)) /
                  std::chrono::day(static_cast<unsigned>(d)))
      .time_since_epoch()
      .count();
}

// Month and day are range-checked before the casts to unsigned, so negative values cannot wrap.
// year_month_day::ok then checks the day against the month and leap years, which accepts
// 2024-02-29 and rejects 2023-02-30.
bool ValidDate(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  return ymd.ok();
}

struct Civil {
  int year, month, day, hour, minute, second, weekday;
};

// Floor division keeps the time of day in 0..86399. For example, -1 gives day -1 and 86399
// seconds, which is 1969-12-31 23:59:59.
Civil ToCivil(int64_t unix_seconds) {
  int64_t day_count = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  sys_days sd{days(day_count)};
  std::chrono::year_month_day ymd(sd);
  std::chrono::weekday wd(sd);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60),
               static_cast<int>(wd.c_encoding())};
}

// A cursor over the text being parsed; each step consumes on success.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(pos_); }

  // substr clamps at the end, so a rest shorter than lit just compares unequal. On failure the
  // position stays put.
  bool Lit(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n digits.
  bool Fixed(int n, int* out) {
    // On a short rest or a non-digit, nothing is consumed and *out is left unchanged.
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    pos_ += n;
    return true;
  }
  // One or two digits, after an optional blank (a blank-padded day).
  bool PaddedDay(int* out) {
    // A leading blank is consumed before the digits are tried. " 4" then reads as 4, because two
    // digits fail on "4 " and one digit succeeds.
    if (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    if (Fixed(2, out)) return true;
    return Fixed(1, out);
  }
  // One of `names`; returns its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    // Names are tried in array order, and the first one that matches as a prefix wins.
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // An optional fraction of a second: '.' or ',' and 1 to 9 digits.
  bool Fraction(int32_t* nanos) {
    *nanos = 0;
    // A missing fraction counts as success, with zero nanoseconds.
    if (pos_ >= s_.size() || (s_[pos_] != '.' && s_[pos_] != ',')) return true;
    size_t start = ++pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // A tenth digit fails the whole fraction, as with ".1234567891".
      if (pos_ - start >= 9) return false;
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    size_t digits = pos_ - start;
    // A separator with no digits after it, as in "20.Z", is rejected.
    if (digits == 0) return false;
    // Scales to nanoseconds: ".5" gives v=5 with one digit, then is multiplied by 10 eight times
    // to give 500000000.
    for (size_t i = digits; i < 9; ++i) v *= 10;
    *nanos = static_cast<int32_t>(v);
    return true;
  }
  // A zone abbreviation such as "GMT", "UTC" or "PST".
  bool ZoneName() {
    size_t n = 0;
    // Counts a run of ASCII capitals and accepts 3 to 5 of them. The name is not looked up, so the
    // time stays UTC whatever the zone says.
    while (pos_ + n < s_.size() && absl::ascii_isupper(static_cast<unsigned char>(s_[pos_ + n]))) {
      ++n;
    }
    if (n < 3 || n > 5) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// utc starts true and offset at zero, so layouts without a numeric offset read as UTC.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool utc = true;
  int32_t offset = 0;
};

// Every layout uses Clock, so each of them accepts an optional fraction after the seconds.
bool Clock(Scanner& sc, Fields& f) {
  return sc.Fixed(2, &f.hour) && sc.Lit(":") && sc.Fixed(2, &f.minute) && sc.Lit(":") &&
         sc.Fixed(2, &f.second) && sc.Fraction(&f.nanos);
}

bool Month(Scanner& sc, Fields& f) {
  int index = 0;
  if (!sc.Name(kMonths, &index)) return false;
  f.month = index + 1;
  return true;
}

// The cases follow the order of kHeaderTimeLayouts. Layouts 0 and 1 share one parse because the
// fraction is optional.
bool ParseLayout(size_t layout, Scanner& sc, Fields& f) {
  int unused = 0;
  switch (layout) {
    case 0:
    case 1: {
      if (!(sc.Fixed(4, &f.year) && sc.Lit("-") && sc.Fixed(2, &f.month) && sc.Lit("-") &&
            sc.Fixed(2, &f.day) && sc.Lit("T") && Clock(sc, f))) {
        return false;
      }
      if (sc.Lit("Z")) return true;
      // sign is 0 when neither '+' nor '-' follows, and that fails the parse.
      int sign = sc.Lit("+") ? 1 : (sc.Lit("-") ? -1 : 0);
      int oh = 0, om = 0;
      if (sign == 0 || !sc.Fixed(2, &oh) || !sc.Lit(":") || !sc.Fixed(2, &om)) return false;
      if (oh > 23 || om > 59) return false;
      f.utc = false;
      // East is positive: "+02:00" gives 7200 and "-05:00" gives -18000.
      f.offset = sign * (oh * 3600 + om * 60);
      return true;
    }
    case 2:
    case 3: {
      if (!sc.Name(kDays, &unused) || !sc.Lit(", ")) return false;
      // Layout 2 needs exactly two digits for the day; layout 3 also takes a blank-padded single
      // digit.
      bool day_ok = layout == 2 ? sc.Fixed(2, &f.day) : sc.PaddedDay(&f.day);
      return day_ok && sc.Lit(" ") && Month(sc, f) && sc.Lit(" ") && sc.Fixed(4, &f.year) &&
             sc.Lit(" ") && Clock(sc, f) && sc.Lit(" ") && sc.ZoneName();
    }
    case 4: {
      int yy = 0;
      bool ok = sc.Name(kLongDays, &unused) && sc.Lit(", ") && sc.Fixed(2, &f.day) && sc.Lit("-") &&
                Month(sc, f) && sc.Lit("-") && sc.Fixed(2, &yy) && sc.Lit(" ") && Clock(sc, f) &&
                sc.Lit(" ") && sc.ZoneName();
      // Two-digit years from 69 to 99 map to 19xx and 00 to 68 map to 20xx, so "15" gives 2015.
      f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
      return ok;
    }
    case 5:
      // asctime has no zone; the year comes last and the time reads as UTC.
      return sc.Name(kDays, &unused) && sc.Lit(" ") && Month(sc, f) && sc.Lit(" ") &&
             sc.PaddedDay(&f.day) && sc.Lit(" ") && Clock(sc, f) && sc.Lit(" ") &&
             sc.Fixed(4, &f.year);
    default:
      return false;
  }
}

absl::Status LayoutError(std::string_view text, std::string_view layout, std::string_view why) {
  return absl::InvalidArgumentError(
      Cat("parsing time ", base::Quote(text), " as ", base::Quote(layout), ": ", why));
}

}  // namespace

// The weekday of layouts 2-5 is read but, as usual for these forms, not checked against the
// date.
absl::StatusOr<SDKTime> ParseWithHeaderLayout(std::string_view text, size_t index) {
  // index must be below the size of kHeaderTimeLayouts, since it indexes that array directly.
  std::string_view layout = kHeaderTimeLayouts[index];
  Scanner sc(text);
  Fields f;
  if (!ParseLayout(index, sc, f)) {
    // The message quotes the rest of the text from where scanning stopped.
    return LayoutError(text, layout, Cat("cannot parse ", base::Quote(sc.Rest())));
  }
  if (!sc.Done()) {
    return LayoutError(text, layout, Cat("extra text: ", base::Quote(sc.Rest())));
  }
  if (!ValidDate(f.year, f.month, f.day)) return LayoutError(text, layout, "day out of range");
  // The clock is checked only after the whole text is read; a second of 60 is rejected.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) {
    return LayoutError(text, layout, "time out of range");
  }
  // The offset is subtracted to get UTC: "2023-11-15T00:13:20+02:00" reads as 1700007200 on the
  // wall clock, and 1700000000 once the offset is taken away.
  int64_t secs = DaysFromCivil(f.year, f.month, f.day) * 86400 + int64_t{f.hour} * 3600 +
                 int64_t{f.minute} * 60 + f.second - f.offset;
  return SDKTime::FromUnix(secs, f.nanos, f.utc, f.offset);
}

absl::StatusOr<SDKTime> ParseHeaderTime(std::string_view text) {
  // The first layout that succeeds wins. The error from each layout is dropped in favour of one
  // message that lists every layout.
  for (size_t i = 0; i < std::size(kHeaderTimeLayouts); ++i) {
    absl::StatusOr<SDKTime> t = ParseWithHeaderLayout(text, i);
    if (t.ok()) return t;
  }
  return absl::InvalidArgumentError(
      Cat("Could not parse time: ", text, " with formats: [", Join(kHeaderTimeLayouts, " "), "]"));
}

// The tick count is taken as nanoseconds since 1970.
SDKTime SDKTime::FromTimePoint(base::TimePoint tp) {
  int64_t ns = tp.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Floors toward negative infinity, so nanos stay in 0..999999999: -1 ns gives -1 second and
  // 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return FromUnix(secs, static_cast<int32_t>(rem));
}

SDKTime SDKTime::FromUnix(int64_t unix_seconds, int32_t nanos, bool utc, int32_t offset_seconds) {
  SDKTime t;
  t.unix_seconds_ = unix_seconds;
  t.nanos_ = nanos;
  t.utc_ = utc;
  // A UTC time always stores offset 0, so Format writes "Z" and never "+00:00".
  t.offset_seconds_ = utc ? 0 : offset_seconds;
  return t;
}

absl::StatusOr<SDKTime> SDKTime::Parse(std::string_view text) {
  return ParseWithHeaderLayout(text, 0);
}

std::string SDKTime::Format() const {
  // The offset is added to show the wall clock the time was written with.
  Civil c = ToCivil(unix_seconds_ + offset_seconds_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos_ != 0) {
    // Nine digits with trailing zeros dropped: 500000000 gives "500000000" and then ".5".
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += Cat(".", frac);
  }
  if (utc_) {
    out += 'Z';
  } else {
    int32_t off = offset_seconds_;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Shown as sign, hours and minutes of the absolute offset: -18000 gives "-05:00".
    out += Cat(fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60));
  }
  return out;
}

base::TimePoint SDKTime::ToTimePoint() const {
  // The bound keeps unix_seconds_ * 1e9 plus nanos inside int64; times outside it saturate at max
  // or min.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (unix_seconds_ > kMaxSecs) return base::TimePoint::max();
  if (unix_seconds_ < -kMaxSecs) return base::TimePoint::min();
  return base::TimePoint(base::Duration(unix_seconds_ * 1000000000 + nanos_));
}

absl::StatusOr<SDKDate> SDKDate::Parse(std::string_view text) {
  Scanner sc(text);
  SDKDate d;
  // Exactly four, two and two digits with nothing after them, so "2023-2-28" fails.
  if (!(sc.Fixed(4, &d.year) && sc.Lit("-") && sc.Fixed(2, &d.month) && sc.Lit("-") &&
        sc.Fixed(2, &d.day) && sc.Done())) {
    return absl::InvalidArgumentError(
        Cat("parsing time ", base::Quote(text), " as \"2006-01-02\": cannot parse"));
  }
  if (!ValidDate(d.year, d.month, d.day)) {
    return absl::InvalidArgumentError(
        Cat("parsing time ", base::Quote(text), ": day out of range"));
  }
  return d;
}

std::string SDKDate::Format() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

// Only whole seconds are used, so any fraction is dropped; the zone text is always GMT.
std::string FormatHTTPDate(base::TimePoint tp) {
  SDKTime t = SDKTime::FromTimePoint(tp);
  Civil c = ToCivil(t.unix_seconds());
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

}  // namespace tolvex::sdk
