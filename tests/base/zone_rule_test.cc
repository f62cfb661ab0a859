#include "internal/base/zone_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linetally {
namespace {

// Offsets at instants on both sides of each change, as the GNU C library
// computes them for the same TZ values.
TEST(ZoneRuleTest, OffsetsFollowTheRule) {
  struct Case {
    std::string rule;
    int64_t when;
    int32_t offset;
    bool daylight;
  };
  const std::vector<Case> cases = {
      // Central Europe: last Sunday of March 02:00 to last Sunday of October 03:00.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1768478400, 3600, false},   // 2026-01-15T12:00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, 3600, false},   // 2026-03-29T00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 7200, true},   // 2026-03-29T01:00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782327440, 7200, true},   // 2026-06-24T18:57:20Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792889999, 7200, true},   // 2026-10-25T00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, 3600, false},   // 2026-10-25T01:00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 644198400, 7200, true},    // 1990-06-01T00:00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4128627599, 7200, true},   // 2100-10-31T00:59:59Z
      // Southern hemisphere: daylight time across the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1768435200, 39600, true},  // 2026-01-15T00:00:00Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318399, 39600, true},  // 2026-04-04T15:59:59Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318400, 36000, false},  // 2026-04-04T16:00:00Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1791043199, 36000, false},  // 2026-10-03T15:59:59Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1791043200, 39600, true},  // 2026-10-03T16:00:00Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1798747200, 39600, true},  // 2026-12-31T20:00:00Z
      // An explicit daylight offset, in a leap year.
      {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 1709164800, 46800, true},  // 2024-02-29T00:00:00Z
      {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 1712411999, 46800, true},  // 2024-04-06T13:59:59Z
      {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 1712412000, 43200, false},  // 2024-04-06T14:00:00Z
      {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 1727531999, 43200, false},  // 2024-09-28T13:59:59Z
      {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 1727532000, 46800, true},  // 2024-09-28T14:00:00Z
      // No dates: second Sunday of March to first Sunday of November.
      {"EST5EDT", 1772953199, -18000, false},  // 2026-03-08T06:59:59Z
      {"EST5EDT", 1772953200, -14400, true},  // 2026-03-08T07:00:00Z
      {"EST5EDT", 1793512799, -14400, true},  // 2026-11-01T05:59:59Z
      {"EST5EDT", 1793512800, -18000, false},  // 2026-11-01T06:00:00Z
      // Day numbers: Jn never counts February 29, n does.
      {"XXX3YYY,J60/0,J300/0", 1709261999, -10800, false},  // 2024-03-01T02:59:59Z
      {"XXX3YYY,J60/0,J300/0", 1709262000, -7200, true},   // 2024-03-01T03:00:00Z
      {"XXX3YYY,J60/0,J300/0", 1677553200, -10800, false},  // 2023-02-28T03:00:00Z
      {"XXX3YYY,J60/0,J300/0", 1677639600, -7200, true},   // 2023-03-01T03:00:00Z
      {"XXX3YYY,59/0,299/0", 1709175599, -10800, false},    // 2024-02-29T02:59:59Z
      {"XXX3YYY,59/0,299/0", 1709175600, -7200, true},     // 2024-02-29T03:00:00Z
      // Fixed offsets, quoted names, minutes.
      {"<+0530>-5:30", 1780272000, 19800, false},
      {"<-03>3", 1780272000, -10800, false},
      {"UTC0", 1780272000, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<ZoneRule> rule = ZoneRule::Parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(rule->OffsetAt(c.when), c.offset) << c.rule << " at " << c.when;
    EXPECT_EQ(rule->IsDaylightAt(c.when), c.daylight) << c.rule << " at " << c.when;
  }
}

TEST(ZoneRuleTest, OtherTextsAreNotRules) {
  for (const char* text : {"", "Europe/Berlin", ":Europe/Berlin", "CET", "CE-1", "CET-1CEST,M3.5.0",
                           "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                           "CET-1CEST,J0,J300", "CET-1CEST,M3.5.0,M10.5.0/3x", "CET-25", "<AB>1", "<ABC1"}) {
    EXPECT_FALSE(ZoneRule::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace linetally
