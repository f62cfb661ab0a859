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
  EXPECT_EQ(FormatRFC3339(Time{base.seconds, 999999999, 0}), "2026-01-27T14:30:45Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{base.seconds, 500000000, 2 * 3600}), "2026-01-27T16:30:45.5+02:00");
  EXPECT_EQ(FormatRFC3339(Time{base.seconds, 0, -(5 * 3600 + 30 * 60)}), "2026-01-27T09:00:45-05:30");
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
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto plus2 = ParseRFC3339("2026-01-27T16:30:45+02:00");
  ASSERT_TRUE(plus2);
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
  for (const char* bad : {"", "10", "s", "1x", "1.s5", "--1s", "1h-2m", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace linetally
