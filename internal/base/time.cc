/*
 * Converts between Time values (UTC seconds, nanoseconds and a display offset) and RFC 3339 text,
 * and formats and parses durations such as "1h2m3.5s". Formatting writes the civil date and clock
 * time of seconds plus the offset, using floor division so instants before 1970 come out right.
 * Parsing validates each fixed-width field and converts the civil date back to days before
 * subtracting the offset. IsCanonicalRFC3339 accepts only the text shape AppendRFC3339Nano writes
 * for whole-minute offsets.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <ctime>

#include "internal/base/platform.h"

namespace linetally {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back
// (the well-known civil-from-days algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of the year; for 1970-01-01, y becomes
  // 1969, doy 306, doe 135080, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds toward negative infinity; floorDiv(-1, 86400) is -1, so the second before the epoch
// formats as 1969-12-31T23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void appendDigits(std::string* out, int64_t value, int width) {
  char buf[24];
  // The width is a minimum only: year 12345 prints all five digits.
  int n = std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(value));
  out->append(buf, static_cast<size_t>(n));
}

// Appends the date and clock time of `t` in its own offset, "2006-01-02T15:04:05".
void appendDateTime(std::string* out, const Time& t) {
  // Example: seconds 0 with offset 3600 gives local 3600, day 0, secs 3600, so the text reads
  // 1970-01-01T01:00:00.
  const int64_t local = t.seconds + t.offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate date = CivilDateFromDays(days);
  appendDigits(out, date.year, 4);
  out->push_back('-');
  appendDigits(out, date.month, 2);
  out->push_back('-');
  appendDigits(out, date.day, 2);
  out->push_back('T');
  appendDigits(out, secs / 3600, 2);
  out->push_back(':');
  appendDigits(out, (secs / 60) % 60, 2);
  out->push_back(':');
  appendDigits(out, secs % 60, 2);
}

void appendZone(std::string* out, const Time& t) {
  if (t.offset_seconds == 0) {
    out->push_back('Z');
    return;
  }
  // Seconds within the offset are dropped; -19800 becomes -330 minutes and prints "-05:30".
  int offset_minutes = t.offset_seconds / 60;
  out->push_back(offset_minutes < 0 ? '-' : '+');
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  appendDigits(out, offset_minutes / 60, 2);
  out->push_back(':');
  appendDigits(out, offset_minutes % 60, 2);
}

// Leaves *value untouched on failure: input too short or a byte that is not a digit.
bool parseDigits(std::string_view s, size_t pos, size_t n, int* value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

// Appends the fraction of `v` (a count of 10^-prec units) with trailing
// zeros dropped, and returns v / 10^prec.
int64_t appendFraction(std::string* out, int64_t v, int prec) {
  // Digits come out least significant first, and zeros are kept only once a non-zero digit has
  // been seen; v 1500000 with prec 9 writes ".0015" and returns 0.
  char digits[16];
  int n = 0;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) {
    out->push_back('.');
    while (n > 0) out->push_back(digits[--n]);
  }
  return v;
}

}  // namespace

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1 to 12; callers check the range before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

CivilDate CivilDateFromDays(int64_t days) {
  // Shifts the count so day 0 is 0000-03-01, the inverse of daysFromCivil; days 0 gives
  // 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<int64_t>(yoe) + era * 400 + (date.month <= 2);
  return date;
}

bool IsCanonicalRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The same field checks as ParseRFC3339, done here without building a Time.
  if (s.size() < 20 || !parseDigits(s, 0, 4, &year) || s[4] != '-' || !parseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !parseDigits(s, 8, 2, &day) || s[10] != 'T' || !parseDigits(s, 11, 2, &hour) ||
      s[13] != ':' || !parseDigits(s, 14, 2, &minute) || s[16] != ':' ||
      !parseDigits(s, 17, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const size_t n = pos - start;
    // A trailing zero or more than nine digits cannot come from appendFraction, so such text is
    // not canonical.
    if (n == 0 || n > 9 || s[pos - 1] == '0') return false;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return true;
  int oh, om;
  // A zero offset must be written "Z", as appendZone does, so "+00:00" is rejected.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && parseDigits(zone, 1, 2, &oh) &&
         zone[3] == ':' && parseDigits(zone, 4, 2, &om) && oh <= 23 && om <= 59 && (oh != 0 || om != 0);
}

Time Time::Now() { return FromSystemClock(std::chrono::system_clock::now()); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Floor division keeps nanos in [0, 1e9) before 1970: -1 ns gives seconds -1 and nanos
  // 999999999.
  t.seconds = floorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<int32_t>(ns - t.seconds * 1'000'000'000);
  return t;
}

Time Time::NowLocal() {
  Time t = Now();
  t.offset_seconds = platform::LocalUtcOffset(t.seconds);
  return t;
}

void AppendRFC3339Nano(std::string* out, const Time& t) {
  appendDateTime(out, t);
  appendFraction(out, t.nanos, 9);
  appendZone(out, t);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendRFC3339Nano(&out, t);
  return out;
}

void AppendRFC3339(std::string* out, const Time& t) {
  appendDateTime(out, t);
  appendZone(out, t);
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(&out, t);
  return out;
}

std::string FormatRFC3339Millis(const Time& t) {
  std::string out;
  appendDateTime(&out, t);
  out.push_back('.');
  // Always three digits, truncated rather than rounded, with no trailing zeros dropped.
  appendDigits(&out, t.nanos / 1'000'000, 3);
  appendZone(&out, t);
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !parseDigits(s, 0, 4, &year) || s[4] != '-' || !parseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !parseDigits(s, 8, 2, &day) || s[10] != 'T' || !parseDigits(s, 11, 2, &hour) ||
      s[13] != ':' || !parseDigits(s, 14, 2, &minute) || s[16] != ':' ||
      !parseDigits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // After nine digits scale reaches 0, so further fraction digits are accepted and ignored.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!parseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // An offset of "-00:00" or "+00:00" is accepted and gives offset 0.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  // Subtracting the offset yields UTC: "2000-01-01T00:00:00+01:00" gives 946684800 - 3600.
  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  t.seconds = local - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Work on the magnitude as unsigned so the most negative value is safe.
  uint64_t u = negative ? static_cast<uint64_t>(-(count + 1)) + 1 : static_cast<uint64_t>(count);
  std::string out;
  // For example, 1500000 ns goes through appendFraction with prec 6, returning whole 1 and tail
  // ".5", so the result is "1.5ms".
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit with a fraction.
    std::string tail;
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      const int64_t whole = appendFraction(&tail, static_cast<int64_t>(u), 3);
      out = std::to_string(whole) + tail + "\xC2\xB5s";
    } else {
      const int64_t whole = appendFraction(&tail, static_cast<int64_t>(u), 6);
      out = std::to_string(whole) + tail + "ms";
    }
  } else {
    std::string frac;
    // Example: 3723500000000 ns is 3723 s with fraction ".5", so 3 s, 62 minutes, 2 m and 1 h give
    // "1h2m3.5s".
    appendFraction(&frac, static_cast<int64_t>(u % 1'000'000'000ULL), 9);
    const uint64_t total_seconds = u / 1'000'000'000ULL;
    const uint64_t s = total_seconds % 60;
    const uint64_t total_minutes = total_seconds / 60;
    out = std::to_string(s) + frac + "s";
    if (total_minutes > 0) {
      out = std::to_string(total_minutes % 60) + "m" + out;
      const uint64_t hours = total_minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" (or "-0", "+0") needs no unit; any other number without a unit fails below.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  __int128 total = 0;
  // The magnitude may reach INT64_MAX + 1 only for negative input, so INT64_MIN still parses.
  const __int128 limit = static_cast<__int128>(INT64_MAX) + (negative ? 1 : 0);
  while (!s.empty()) {
    // Whole part, optional fraction.
    __int128 whole = 0;
    size_t i = 0;
    bool any_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Bounding whole here keeps whole * scale, at most about 3.3e31 for hours, well inside
      // __int128.
      if (whole > limit) return std::nullopt;
      any_digit = true;
      ++i;
    }
    __int128 frac = 0;
    __int128 frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are skipped, which keeps frac * scale inside __int128.
        if (frac_scale < static_cast<__int128>(1'000'000'000'000'000'000LL)) {
          frac = frac * 10 + (s[i] - '0');
          frac_scale *= 10;
        }
        any_digit = true;
        ++i;
      }
    }
    if (!any_digit) return std::nullopt;
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    const std::string_view unit = s.substr(unit_start, i - unit_start);
    int64_t scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1'000;
    else if (unit == "ms") scale = 1'000'000;
    else if (unit == "s") scale = 1'000'000'000;
    else if (unit == "m") scale = 60LL * 1'000'000'000;
    else if (unit == "h") scale = 3600LL * 1'000'000'000;
    else return std::nullopt;
    // A fraction scales by the unit: "1.5h" gives 3.6e12 + 5 * 3.6e12 / 10 = 5.4e12 ns.
    total += whole * scale + frac * scale / frac_scale;
    if (total > limit) return std::nullopt;
    s.remove_prefix(i);
  }
  const auto value = static_cast<int64_t>(negative ? -total : total);
  return std::chrono::nanoseconds(value);
}

}  // namespace linetally
