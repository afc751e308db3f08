/*
 * Tests SDKTime and SDKDate parsing and formatting, the header date layouts, the HTTP date, and
 * conversion to and from base::TimePoint. All the cases are built around fixed Unix second counts,
 * so the expected calendar text can be checked directly.
 */
#include "sdk/common/sdk_time.h"

#include <gtest/gtest.h>

#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

TEST(SDKTimeTest, FormatAndParseRoundTrip) {
  struct Case {
    std::string text;     // as parsed
    std::string written;  // as formatted again
    int64_t unix_seconds;
    int32_t nanos;
  };
  // Formatting keeps the written offset and trims trailing zeros from the fraction; the zero time
  // round-trips as well.
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14T22:13:20.500Z", "2023-11-14T22:13:20.5Z", 1700000000, 500000000},
      {"2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000000001Z", 1700000000, 1},
      {"2023-11-15T00:13:20+02:00", "2023-11-15T00:13:20+02:00", 1700000000, 0},
      {"2023-11-14T17:13:20.25-05:00", "2023-11-14T17:13:20.25-05:00", 1700000000, 250000000},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", SDKTime::kZeroUnixSeconds, 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<SDKTime> t = SDKTime::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.status();
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->Format(), c.written) << c.text;
  }
  EXPECT_TRUE(SDKTime().IsZero());
  EXPECT_EQ(SDKTime().Format(), "0001-01-01T00:00:00Z");
}

TEST(SDKTimeTest, RejectsOtherForms) {
  // These fail in turn on: a blank instead of 'T', month 13, 30 February, no zone, an empty
  // fraction, ten fraction digits, and an RFC 1123 text, which Parse does not try because it uses
  // layout 0 alone.
  for (std::string bad : {"2023-11-14 22:13:20Z", "2023-13-14T22:13:20Z", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20.1234567891Z", "Tue, 14 Nov 2023 22:13:20 GMT"}) {
    EXPECT_FALSE(SDKTime::Parse(bad).ok()) << bad;
  }
}

TEST(SDKTimeTest, HeaderTimeForms) {
  // Every form below names the same instant, one for each header layout in turn.
  const int64_t want = 1445412480;  // 2015-10-21T07:28:00Z
  for (std::string text : {"2015-10-21T07:28:00Z", "2015-10-21T07:28:00.000Z",
                           "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 UTC",
                           "Wednesday, 21-Oct-15 07:28:00 GMT", "Wed Oct 21 07:28:00 2015"}) {
    absl::StatusOr<SDKTime> t = ParseHeaderTime(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.status();
    EXPECT_EQ(t->unix_seconds(), want) << text;
  }
  // Blank-padded and single-digit days.
  absl::StatusOr<SDKTime> padded = ParseHeaderTime("Sun,  4 Oct 2015 07:28:00 GMT");
  ASSERT_TRUE(padded.ok()) << padded.status();
  EXPECT_EQ(padded->Format(), "2015-10-04T07:28:00Z");
  absl::StatusOr<SDKTime> asctime = ParseHeaderTime("Sun Oct  4 07:28:00 2015");
  ASSERT_TRUE(asctime.ok()) << asctime.status();
  EXPECT_EQ(asctime->Format(), "2015-10-04T07:28:00Z");

  // The message lists every layout, joined with single blanks.
  absl::StatusOr<SDKTime> bad = ParseHeaderTime("yesterday");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Msg(bad.status()),
            "Could not parse time: yesterday with formats: [2006-01-02T15:04:05.999999999Z07:00 "
            "2006-01-02T15:04:05Z07:00 Mon, 02 Jan 2006 15:04:05 MST Mon, _2 Jan 2006 15:04:05 "
            "MST Monday, 02-Jan-06 15:04:05 MST Mon Jan _2 15:04:05 2006]");
}

TEST(SDKTimeTest, HttpDate) {
  // The 999 ms are dropped, because the HTTP date has whole seconds only.
  EXPECT_EQ(FormatHTTPDate(base::TimePoint(std::chrono::seconds(1700000000)) +
                           std::chrono::milliseconds(999)),
            "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(base::TimePoint(std::chrono::seconds(0))),
            "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(SDKDateTest, FormatAndParse) {
  absl::StatusOr<SDKDate> d = SDKDate::Parse("2024-02-29");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Format(), "2024-02-29");
  // Years below 1000 are zero-padded to four digits.
  EXPECT_EQ((SDKDate{7, 3, 9}).Format(), "0007-03-09");
  EXPECT_FALSE(SDKDate::Parse("2023-02-29").ok());
  EXPECT_FALSE(SDKDate::Parse("2023-2-28").ok());
}

TEST(SDKTimeTest, TimePointConversion) {
  base::TimePoint tp =
      base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123);
  SDKTime t = SDKTime::FromTimePoint(tp);
  EXPECT_EQ(t.Format(), "2023-11-14T22:13:20.000000123Z");
  // The conversion back is exact down to the nanosecond.
  EXPECT_EQ(t.ToTimePoint(), tp);
}

}  // namespace
}  // namespace tolvex::sdk
