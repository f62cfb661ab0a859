/*
 * Parses a POSIX TZ rule into two offsets and two yearly change points, then answers queries by
 * placing both changes in the year of the queried instant. Parse walks a Reader cursor through the
 * name, the offset and the optional ",start[/time],end[/time]" parts. changeAt turns a Change into
 * a UTC second, using day counts from 1970-01-01 on the proleptic Gregorian calendar.
 */
#include "internal/base/zone_rule.h"

#include <cctype>

namespace linetally {

namespace {

// Days from 1970-01-01 to the date y-m-d of the proleptic Gregorian
// calendar (month 1..12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts March as the first month so that a leap day ends a year: 2024-01-15 falls in
  // March-based 2023. An era is 400 years of 146097 days, and 719468 moves day 0 from 0000-03-01
  // to 1970-01-01.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year of the day `days` after 1970-01-01.
int64_t yearOfDay(int64_t days) {
  // Inverts daysFromCivil; March-based month indexes 10 and 11, which are January and February,
  // belong to the next civil year.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, the day before 1970-01-01, where '/'
// gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads the rule text left to right.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone name: three or more letters, or any text in angle brackets.
  bool name() {
    if (take('<')) {
      const size_t close = text_.find('>', pos_);
      // The bracketed text needs at least three characters.
      if (close == std::string_view::npos || close - pos_ < 3) return false;
      pos_ = close + 1;
      return true;
    }
    size_t n = 0;
    while (std::isalpha(static_cast<unsigned char>(peek()))) {
      ++pos_;
      ++n;
    }
    return n >= 3;
  }

  // An unsigned decimal number of at most `max`.
  bool number(int max, int* out) {
    int value = 0;
    size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      // Fails on a fourth digit, or as soon as the value passes max: "025" reads as 25 under max
      // 59, while "60" fails.
      if (++digits > 3 || value > max) return false;
    }
    *out = value;
    return digits > 0;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  bool clock(int max_hours, int32_t* out) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    int h = 0;
    int m = 0;
    int s = 0;
    if (!number(max_hours, &h)) return false;
    if (take(':')) {
      if (!number(59, &m)) return false;
      if (take(':') && !number(59, &s)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + s);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<ZoneRule> ZoneRule::Parse(std::string_view text) {
  Reader in(text);
  ZoneRule rule;
  int32_t west = 0;
  if (!in.name() || !in.clock(24, &west)) return std::nullopt;
  // POSIX counts offsets west of UTC: "CET-1" reads as -3600 west, which is a standard offset of
  // +3600 east.
  rule.standard_offset_ = -west;
  if (in.done()) return rule;

  if (!in.name()) return std::nullopt;
  rule.has_daylight_ = true;
  // The default daylight offset is one hour ahead of standard: "EST5EDT" gives -18000 standard and
  // -14400 daylight.
  rule.daylight_offset_ = rule.standard_offset_ + 3600;
  if (in.peek() != ',' && !in.done()) {
    if (!in.clock(24, &west)) return std::nullopt;
    rule.daylight_offset_ = -west;
  }
  if (in.done()) {
    rule.start_ = Change{.month = 3, .week = 2, .weekday = 0};
    rule.end_ = Change{.month = 11, .week = 1, .weekday = 0};
    return rule;
  }

  auto change = [&in](Change* c) {
    if (!in.take(',')) return false;
    if (in.take('M')) {
      c->kind = Change::Kind::kMonthWeekDay;
      if (!in.number(12, &c->month) || c->month < 1 || !in.take('.') ||
          !in.number(5, &c->week) || c->week < 1 || !in.take('.') || !in.number(6, &c->weekday)) {
        return false;
      }
    } else if (in.take('J')) {
      c->kind = Change::Kind::kJulianNoLeap;
      if (!in.number(365, &c->day) || c->day < 1) return false;
    } else {
      c->kind = Change::Kind::kZeroBased;
      if (!in.number(365, &c->day)) return false;
    }
    // Times from -167 to 167 hours, as the extended rules allow.
    return !in.take('/') || in.clock(167, &c->time);
  };
  if (!change(&rule.start_) || !change(&rule.end_) || !in.done()) return std::nullopt;
  return rule;
}

// The local change time minus the offset in force before it gives UTC: a 02:00 start under +3600
// falls at 01:00 UTC.
int64_t ZoneRule::changeAt(const Change& change, int64_t year, int32_t offset_before) {
  int64_t day = 0;
  switch (change.kind) {
    case Change::Kind::kJulianNoLeap:
      // Jn skips February 29, so in a leap year every day from J60 on moves one later: J60 in 2024
      // is January 1 plus 60 days, which is March 1.
      day = daysFromCivil(year, 1, 1) + change.day - 1 + (isLeap(year) && change.day >= 60 ? 1 : 0);
      break;
    case Change::Kind::kZeroBased:
      day = daysFromCivil(year, 1, 1) + change.day;
      break;
    case Change::Kind::kMonthWeekDay: {
      const int64_t first = daysFromCivil(year, change.month, 1);
      // 1970-01-01 was a Thursday (weekday 4).
      const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
      // Takes the first matching weekday plus whole weeks, stepping back while past the month's
      // end so that week 5 is the last: for M10.5.0 in 2026, October 1 is a Thursday, 1 + 3 + 28 =
      // 32, which becomes 25.
      int mday = 1 + (change.weekday - first_weekday + 7) % 7 + (change.week - 1) * 7;
      while (mday > daysInMonth(year, change.month)) mday -= 7;
      day = first + mday - 1;
      break;
    }
  }
  // The change time is wall-clock time under the offset in force before it.
  return day * 86400 + change.time - offset_before;
}

bool ZoneRule::IsDaylightAt(int64_t unix_seconds) const {
  if (!has_daylight_) return false;
  // The year comes from standard local time, floored so that instants before 1970 get the right
  // day. The start is placed under the standard offset and the end under the daylight one, since
  // each is the offset in force before its change.
  const int64_t year = yearOfDay(floorDiv(unix_seconds + standard_offset_, 86400));
  const int64_t start = changeAt(start_, year, standard_offset_);
  const int64_t end = changeAt(end_, year, daylight_offset_);
  if (start < end) return unix_seconds >= start && unix_seconds < end;
  // Southern hemisphere: daylight time spans the turn of the year.
  return !(unix_seconds >= end && unix_seconds < start);
}

int32_t ZoneRule::OffsetAt(int64_t unix_seconds) const {
  return IsDaylightAt(unix_seconds) ? daylight_offset_ : standard_offset_;
}

}  // namespace linetally
