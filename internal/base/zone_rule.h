// ZoneRule is a time zone given as a POSIX TZ rule, such as
// "CET-1CEST,M3.5.0,M10.5.0/3": a standard offset and, optionally, a
// daylight-saving offset with the rule for when it starts and ends each year.
// The platform layer uses it where the system's C library does not read such
// rules from TZ itself (Windows), so that TZ means the same on every system.
// Zone names from a time zone database ("Europe/Berlin", ":Europe/Berlin")
// are not rules and do not parse.
//
// Immutable once parsed; safe from any thread.

#ifndef LINETALLY_INTERNAL_BASE_ZONE_RULE_H_
#define LINETALLY_INTERNAL_BASE_ZONE_RULE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace linetally {

class ZoneRule {
 public:
  // The rule in `text`; nothing when it is not a well-formed rule. A
  // daylight-saving zone without dates ("EST5EDT") changes on the second
  // Sunday of March and the first Sunday of November at 02:00, as the C
  // libraries have it.
  static std::optional<ZoneRule> Parse(std::string_view text);

  // The zone's offset from UTC at `unix_seconds`, in seconds east.
  int32_t OffsetAt(int64_t unix_seconds) const;
  // Whether daylight-saving time is in force at `unix_seconds`.
  bool IsDaylightAt(int64_t unix_seconds) const;

 private:
  // The day of a change: Mm.w.d (kMonthWeekDay: week 1..5 of month m, 5
  // meaning the last, weekday d with 0 = Sunday), Jn (kJulianNoLeap: day
  // 1..365, February 29 never counted) or n (kZeroBased: day 0..365).
  struct Change {
    enum class Kind { kMonthWeekDay, kJulianNoLeap, kZeroBased } kind = Kind::kMonthWeekDay;
    int month = 0;
    int week = 0;
    int weekday = 0;
    int day = 0;
    int32_t time = 7200;  // seconds after local midnight
  };

  static int64_t changeAt(const Change& change, int64_t year, int32_t offset_before);

  int32_t standard_offset_ = 0;  // seconds east
  bool has_daylight_ = false;
  int32_t daylight_offset_ = 0;  // seconds east
  Change start_;
  Change end_;
};

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_ZONE_RULE_H_
