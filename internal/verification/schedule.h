// The schedule and the hold that follow from a session's records: when the
// next check is due, whether it is overdue, and what product to hold after
// a failed check. Pure functions over the records; thread-safe.
//
//   interval   the last interval record's minutes, else kDefaultIntervalMinutes;
//   due        a check is due at session start, then one interval after the
//              last check (a correction does not move it: it stands for the
//              check it corrects);
//   overdue    "amber" from the due time, "red" kRedAfter later;
//   hold       from a failed check until a passed one after it: product since
//              the last passed check before the failure (or since the
//              session start) is held; the packs are the device's accept
//              counter between the two checks' readings.
// A check's outcome is that of its latest correction, if any.

#ifndef LINETALLY_INTERNAL_VERIFICATION_SCHEDULE_H_
#define LINETALLY_INTERNAL_VERIFICATION_SCHEDULE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/verification/check_record.h"

namespace linetally::verification {

inline constexpr int64_t kDefaultIntervalMinutes = 60;
// How long an overdue check stays amber before it turns red.
inline constexpr std::chrono::minutes kRedAfter{15};

enum class Overdue { kNo, kAmber, kRed };
const char* OverdueName(Overdue overdue);  // "no", "amber", "red"

// A check as it stands after its corrections.
struct EffectiveCheck {
  const CheckRecord* check = nullptr;   // the original
  const CheckRecord* latest = nullptr;  // its latest correction, or the original
  std::vector<const CheckRecord*> corrections;
  bool passed() const { return latest->passed; }
};

// The checks of `records` in record order, each with its corrections.
// Pointers into `records`, valid while it lives unchanged.
std::vector<EffectiveCheck> EffectiveChecks(const std::vector<CheckRecord>& records);

// A hold window: product from the last passed check before a failure (or
// from the session start) up to the next passed check, or still on hold.
struct HoldWindow {
  const EffectiveCheck* passed_before = nullptr;  // none: from the session start
  const EffectiveCheck* failure = nullptr;        // the first failure after it
  const EffectiveCheck* released_by = nullptr;    // the next passed check; none: still on hold
};

// The hold windows of `checks` (as EffectiveChecks gives them), oldest
// first; only the last one can be still on hold. Pointers into `checks`.
std::vector<HoldWindow> HoldWindows(const std::vector<EffectiveCheck>& checks);

struct Hold {
  Time failed_at;  // the failed check
  int64_t failed_seq = 0;
  std::optional<Time> since;  // the last passed check before it; none: the session start
  Time session_start;
  std::optional<int64_t> packs;  // by the device's accept counter; none: not known
  std::string message;           // "Hold product since ..."
};

struct ScheduleState {
  int64_t interval_minutes = kDefaultIntervalMinutes;
  Time due_at;
  Overdue overdue = Overdue::kNo;
  std::optional<Hold> hold;
};

// `session_start`: when the session was opened; `now`: the current time.
ScheduleState ComputeSchedule(const std::vector<CheckRecord>& records, const Time& session_start,
                              const Time& now);

// The packs the device accepted between two readings of its accept counter
// (texts as the device sent them); nothing when either is missing or not a
// number, or the counter went down (it was reset in between).
std::optional<int64_t> PacksBetween(const std::optional<DeviceReading>& from,
                                    const std::optional<DeviceReading>& to);

// A counter as the device sends it ("0012", " 12", "+12"); nothing when it
// is not an integer.
std::optional<int64_t> CounterValue(std::string_view text);

// "14:30" in the local time zone.
std::string LocalClock(const Time& t);
// "14:30:05" in the local time zone.
std::string LocalClockSeconds(const Time& t);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_SCHEDULE_H_
