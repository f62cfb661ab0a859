/*
 * Covers the time helpers in time.h: RFC 3339 writing at three precisions with UTC offsets,
 * parsing that keeps the offset, rejection of malformed texts, duration text in both directions,
 * and day-count-to-calendar conversion. A Time is built as {seconds since the epoch in UTC,
 * nanoseconds, offset in seconds}, and the offset only changes how the instant is written. Parsing
 * and formatting are checked against each other, so a change to one side shows up as a failed
 * round trip.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace linetally {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, FormatsFractionWithoutTrailingZeros) {
  // 2026-01-27T14:30:45Z
  const Time base{1769524245, 0, 0};
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-01-27T14:30:45Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{base.seconds, 120000000, 0}), "2026-01-27T14:30:45.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{base.seconds, 1, 0}), "2026-01-27T14:30:45.000000001Z");
  // FormatRFC3339 drops the fraction by truncating, not rounding: 999999999 ns still prints :45.
  EXPECT_EQ(FormatRFC3339(Time{base.seconds, 999999999, 0}), "2026-01-27T14:30:45Z");
  // The offset moves the written wall time but not the instant: 14:30:45 UTC plus 7200 s prints as
  // 16:30:45+02:00.
  EXPECT_EQ(FormatRFC3339Nano(Time{base.seconds, 500000000, 2 * 3600}), "2026-01-27T16:30:45.5+02:00");
  // An offset of -19800 s is -05:30, and 14:30:45 minus 5:30 gives 09:00:45.
  EXPECT_EQ(FormatRFC3339(Time{base.seconds, 0, -(5 * 3600 + 30 * 60)}), "2026-01-27T09:00:45-05:30");
  // The millisecond form always keeps three digits, so 7000000 ns pads to .007.
  EXPECT_EQ(FormatRFC3339Millis(Time{base.seconds, 7000000, 0}), "2026-01-27T14:30:45.007Z");
  EXPECT_EQ(FormatRFC3339(Time{0, 0, 0}), "1970-01-01T00:00:00Z");
}

TEST(TimeTest, ParseKeepsOffsetAndRoundTrips) {
  const char* texts[] = {
      "2026-01-27T14:30:45Z",
      "2026-01-27T14:30:45.123456789Z",
      "2026-06-24T18:57:20.5+02:00",
      "2024-02-29T00:00:00-05:30",
      "1999-12-31T23:59:59.000001Z",
  };
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    // A byte-for-byte round trip only holds because each text is already written the formatter's
    // way, with no trailing zeros in the fraction.
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto plus2 = ParseRFC3339("2026-01-27T16:30:45+02:00");
  ASSERT_TRUE(plus2);
  // The parsed seconds are the UTC instant: 16:30:45+02:00 is 14:30:45Z, the same value as base
  // above.
  EXPECT_EQ(plus2->seconds, 1769524245);
  EXPECT_EQ(plus2->offset_seconds, 7200);
}

TEST(TimeTest, ParseRejectsWhatIsNotRfc3339) {
  const char* texts[] = {
      "",
      "2026-01-27",
      "2026-01-27 14:30:45Z",
      "2026-01-27T14:30:45",
      "2026-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-01-27T24:00:00Z",
      "2026-01-27T14:30:45.Z",
      "2026-01-27T14:30:45+0200",
      "2026-01-27T14:30:45Zjunk",
      "not a time at all",
  };
  // Each text fails for one reason: no time, a space for T, no zone, month 13, 29 February in
  // 2023, hour 24, an empty fraction, an offset without a colon, or trailing text.
  for (const char* text : texts) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

TEST(DurationTest, FormatsLikeDurationTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"}, {500ms, "500ms"},
      {1500ms, "1.5s"},    {10s, "10s"},          {90s, "1m30s"},           {2h, "2h0m0s"},
      {-2s, "-2s"},        {3661s, "1h1m1s"},     {60s, "1m0s"},
  };
  // Durations of an hour or more always show minutes and seconds, so 2h prints as 2h0m0s, and zero
  // prints as 0s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, ParsesAndRejects) {
  EXPECT_EQ(ParseDuration("500ms"), 500ms);
  EXPECT_EQ(ParseDuration("10s"), 10s);
  EXPECT_EQ(ParseDuration("1m30s"), 90s);
  EXPECT_EQ(ParseDuration("2h"), 2h);
  EXPECT_EQ(ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(ParseDuration("-1.5s"), -1500ms);
  EXPECT_EQ(ParseDuration("0"), 0ns);
  EXPECT_EQ(ParseDuration("3us"), 3us);
  // A bare number needs a unit unless it is 0, and 99999999999h is far beyond what int64
  // nanoseconds can hold.
  for (const char* bad : {"", "10", "s", "1x", "1.s5", "--1s", "1h-2m", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

// A text is canonical exactly when it is a valid time written as
// AppendRFC3339Nano writes it; every canonical text parses and is written
// back byte for byte.
TEST(TimeTest, CanonicalTextsAreThoseTheFormatterWrites) {
  const struct {
    const char* text;
    bool canonical;
  } cases[] = {
      {"2026-06-24T08:00:00Z", true},
      {"2026-06-24T08:00:00.123456789Z", true},
      {"2026-06-24T23:59:59.5+02:00", true},
      {"2026-06-24T00:00:00-23:59", true},
      {"2026-06-24T00:00:00-00:30", true},
      {"2024-02-29T08:00:00Z", true},
      {"2000-02-29T08:00:00Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2026-12-31T08:00:00Z", true},
      {"2023-02-29T08:00:00Z", false},
      {"2100-02-29T08:00:00Z", false},
      {"2026-04-31T08:00:00Z", false},
      {"2026-00-10T08:00:00Z", false},
      {"2026-13-10T08:00:00Z", false},
      {"2026-06-00T08:00:00Z", false},
      {"2026-06-24T24:00:00Z", false},
      {"2026-06-24T08:60:00Z", false},
      {"2026-06-24T08:00:60Z", false},
      {"2026-06-24T08:00:00+24:00", false},
      {"2026-06-24T08:00:00+23:60", false},
      {"2026-06-24T08:00:00+00:00", false},
      {"2026-06-24T08:00:00-00:00", false},
      {"2026-06-24T08:00:00.10Z", false},
      {"2026-06-24T08:00:00.1234567891Z", false},
      {"2026-06-24T08:00:00.Z", false},
      {"2026-06-24T08:00:00", false},
      {"2026-06-24T08:00:00z", false},
      {"2026-06-24T08:00:00+0200", false},
      {"2026-06-24T08:0a:00Z", false},
      {"2026-6-24T08:00:00Z", false},
      {"2026-06-24 08:00:00Z", false},
  };
  // Zero offsets are canonical only as Z, so +00:00 and -00:00 fail, while -00:30 is fine.
  for (const auto& c : cases) {
    EXPECT_EQ(IsCanonicalRFC3339(c.text), c.canonical) << c.text;
    std::optional<Time> parsed = ParseRFC3339(c.text);
    if (c.canonical) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(FormatRFC3339Nano(*parsed), c.text);
    } else if (parsed) {
      // A text that is not canonical but still parses must be written back differently, which is
      // what makes it not canonical.
      EXPECT_NE(FormatRFC3339Nano(*parsed), c.text);
    }
  }
}

TEST(TimeTest, CalendarDays) {
  const struct {
    int64_t days;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},     {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}},   {20628, {2026, 6, 24}},   {-719468, {0, 3, 1}},
  };
  // Day 0 is 1970-01-01. Counting 10957 days to 2000-01-01 (30 years and 7 leap days), then 31 +
  // 28 more, reaches 2000-02-29 at 11016.
  for (const auto& c : cases) {
    const CivilDate d = CivilDateFromDays(c.days);
    EXPECT_EQ(d.year, c.date.year) << c.days;
    EXPECT_EQ(d.month, c.date.month) << c.days;
    EXPECT_EQ(d.day, c.date.day) << c.days;
  }
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  // In the Gregorian rule, 2100 is divisible by 100 but not by 400, so its February has 28 days,
  // while 2000 has 29.
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_EQ(DaysInMonth(2026, 12), 31);
}

}  // namespace
}  // namespace linetally
