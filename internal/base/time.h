// Time is a point in time with nanosecond precision and the zone offset it is
// written with. Events keep the offset they were read with, so an event read
// from a file and written again gives back the same "timestamp" text.
// Formatting follows RFC 3339: "Z" for a zero offset, otherwise "+hh:mm".
//
// Also here: Go-style duration texts ("10s", "1m30s", "500ms"), which the log
// and the stream configuration use. All functions are thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_TIME_H_
#define LINETALLY_INTERNAL_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linetally {

struct Time {
  int64_t seconds = 0;         // since the Unix epoch, UTC
  int32_t nanos = 0;           // 0 .. 999'999'999
  int32_t offset_seconds = 0;  // zone offset used when writing the time

  // The current time in UTC.
  static Time Now();
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);
  // The current time in the local zone (for log records).
  static Time NowLocal();

  Time TruncateToSecond() const { return Time{seconds, 0, offset_seconds}; }
  bool operator==(const Time&) const = default;
};

// "2026-01-27T14:30:45.123Z": fraction with trailing zeros dropped, none when 0.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string* out, const Time& t);
// "2026-01-27T14:30:45Z": whole seconds, any fraction dropped.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string* out, const Time& t);
// "2026-01-27T14:30:45.120+01:00": always three fraction digits (log records).
std::string FormatRFC3339Millis(const Time& t);

// True when `text` is exactly what AppendRFC3339Nano writes for the time it
// holds: "YYYY-MM-DDTHH:MM:SS", a fraction of one to nine digits without a
// trailing zero (or none), then "Z" or a non-zero "+hh:mm"/"-hh:mm", and a
// valid date and clock time. Every such text parses with ParseRFC3339 and is
// written back byte for byte.
bool IsCanonicalRFC3339(std::string_view text);

// Parses an RFC 3339 date-time ("Z" or a numeric "+hh:mm" offset, optional
// fraction of up to nine digits). Returns nothing when `text` is not one.
std::optional<Time> ParseRFC3339(std::string_view text);

// The number of days of `month` (1..12) in the proleptic Gregorian `year`.
int DaysInMonth(int64_t year, int month);

// The proleptic Gregorian date of the day `days` after 1970-01-01.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};
CivilDate CivilDateFromDays(int64_t days);

// "2026-06-24" for the day `days` after 1970-01-01.
void AppendCivilDate(std::string* out, int64_t days);
// "20:57:20" for the second `seconds` (0 .. 86399) of a day.
void AppendClockTime(std::string* out, int64_t seconds);
// "+02:00", "-05:30" or "+00:00" for a zone offset.
void AppendZoneOffset(std::string* out, int32_t offset_seconds);

// Go-style duration text: "0s", "500ms", "1.5s", "10s", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same syntax: a sequence of decimal numbers with units
// ns, us (or µs), ms, s, m, h, optionally signed ("1h30m", "-1.5s", "0").
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_TIME_H_
