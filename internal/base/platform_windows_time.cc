// The Windows platform layer's calendar: UTC and local calendar fields and
// the local zone's offset, from a POSIX TZ rule when TZ holds one, else from
// the system's time zone with the rules of each year.

#include "internal/base/platform_windows.h"

#include <mutex>
#include <optional>

#include "internal/base/platform.h"
#include "internal/base/time.h"
#include "internal/base/zone_rule.h"

namespace linetally::platform {

std::tm UtcTime(int64_t unix_seconds) {
  // Worked out here rather than by the C runtime, whose gmtime refuses
  // times before 1970 (and after 3000).
  const int64_t days = unix_seconds / 86400 - (unix_seconds % 86400 < 0 ? 1 : 0);
  const int64_t second_of_day = unix_seconds - days * 86400;
  const CivilDate date = CivilDateFromDays(days);
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year - 1900);
  parts.tm_mon = static_cast<int>(date.month) - 1;
  parts.tm_mday = static_cast<int>(date.day);
  parts.tm_hour = static_cast<int>(second_of_day / 3600);
  parts.tm_min = static_cast<int>(second_of_day / 60 % 60);
  parts.tm_sec = static_cast<int>(second_of_day % 60);
  // 1970-01-01 was a Thursday.
  parts.tm_wday = static_cast<int>(((days % 7) + 11) % 7);
  for (unsigned month = 1; month < date.month; ++month)
    parts.tm_yday += DaysInMonth(date.year, static_cast<int>(month));
  parts.tm_yday += parts.tm_mday - 1;
  return parts;
}

namespace {

// The zone TZ names when it holds a POSIX rule; nothing when TZ is unset or
// holds something else (the system's zone applies then). The C runtime
// reads TZ in a form of its own, without the rule's dates, so the rule is
// read here. TZ is looked at on every call, as the C libraries do, so a
// change of it applies at once; the rule is parsed again only when the text
// changed.
std::optional<ZoneRule> zoneFromEnvironment() {
  wchar_t buf[128];
  const DWORD n = GetEnvironmentVariableW(L"TZ", buf, 128);
  if (n == 0 || n >= 128) return std::nullopt;
  static std::mutex mu;
  static std::wstring* last_text = new std::wstring;
  static std::optional<ZoneRule>* last_rule = new std::optional<ZoneRule>;
  std::lock_guard<std::mutex> lock(mu);
  if (*last_text != std::wstring_view(buf, n)) {
    last_text->assign(buf, n);
    *last_rule = ZoneRule::Parse(Narrow(*last_text));
  }
  return *last_rule;
}

// The offset of the system's time zone at `unix_seconds`, with the rules of
// that year, and whether it is daylight-saving time then; offset 0 outside
// the years 1601 to 9999.
int32_t systemZoneOffset(int64_t unix_seconds, bool* daylight) {
  *daylight = false;
  // File times count 100-nanosecond ticks since 1601-01-01.
  constexpr int64_t kEpochDifference = 11644473600;
  constexpr int64_t kEndOf9999 = 253402300799;
  if (unix_seconds < -kEpochDifference || unix_seconds > kEndOf9999) return 0;
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds + kEpochDifference) * 10000000;
  FILETIME utc_file{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME local_file{};
  TIME_ZONE_INFORMATION zone{};
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !SystemTimeToFileTime(&local, &local_file)) {
    return 0;
  }
  const uint64_t local_ticks =
      (static_cast<uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
  const auto offset = static_cast<int32_t>(
      (static_cast<int64_t>(local_ticks) - static_cast<int64_t>(ticks)) / 10000000);
  *daylight = offset != -(zone.Bias + zone.StandardBias) * 60;
  return offset;
}

}  // namespace

std::tm LocalTime(int64_t unix_seconds) {
  bool daylight = false;
  int32_t offset = 0;
  if (std::optional<ZoneRule> rule = zoneFromEnvironment()) {
    offset = rule->OffsetAt(unix_seconds);
    daylight = rule->IsDaylightAt(unix_seconds);
  } else {
    offset = systemZoneOffset(unix_seconds, &daylight);
  }
  std::tm parts = UtcTime(unix_seconds + offset);
  parts.tm_isdst = daylight ? 1 : 0;
  return parts;
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  if (std::optional<ZoneRule> rule = zoneFromEnvironment()) return rule->OffsetAt(unix_seconds);
  bool daylight = false;
  return systemZoneOffset(unix_seconds, &daylight);
}

}  // namespace linetally::platform
