/*
 * Derives a session's check schedule and any open hold from its records. EffectiveChecks folds
 * corrections into the checks they correct. HoldWindows walks those checks to pair each run of
 * failures with the pass before it and the pass after it. ComputeSchedule combines both with the
 * latest interval record to set the due time, the overdue level and the hold message. The pointers
 * from EffectiveChecks and HoldWindows point into their inputs, so ComputeSchedule keeps both
 * vectors alive while it reads them.
 */
#include "internal/verification/schedule.h"

#include <map>

#include "internal/base/integer.h"
#include "internal/base/platform.h"

namespace linetally::verification {
namespace {

// The 16-byte buffer fits "HH:MM:SS" and its terminator for the two-digit fields of a local time.
std::string clock(const Time& t, bool seconds) {
  std::tm local = platform::LocalTime(t.seconds);
  char buf[16];
  if (seconds) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", local.tm_hour, local.tm_min);
  }
  return buf;
}

Time plus(const Time& t, int64_t seconds) {
  // Only the whole seconds move, so adding 60 to 10:00:00.5 gives 10:01:00.5.
  return Time{t.seconds + seconds, t.nanos, t.offset_seconds};
}

bool before(const Time& a, const Time& b) {
  // Orders by seconds, then nanos; offset_seconds takes no part in the comparison.
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

}  // namespace

std::optional<int64_t> CounterValue(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  // Trims spaces at both ends, so " 12 " becomes "12"; text that is empty or all spaces gives
  // nothing before parsing.
  text = text.substr(start, text.find_last_not_of(' ') - start + 1);
  std::expected<int64_t, IntegerError> value = ParseInteger<int64_t>(text, kSignedDecimal);
  if (!value) return std::nullopt;
  return *value;
}

const char* OverdueName(Overdue overdue) {
  switch (overdue) {
    case Overdue::kAmber:
      return "amber";
    case Overdue::kRed:
      return "red";
    case Overdue::kNo:
      break;
  }
  return "no";
}

std::string LocalClock(const Time& t) { return clock(t, false); }
std::string LocalClockSeconds(const Time& t) { return clock(t, true); }

std::vector<EffectiveCheck> EffectiveChecks(const std::vector<CheckRecord>& records) {
  std::vector<EffectiveCheck> checks;
  std::map<int64_t, size_t> by_seq;  // seq of a check or correction -> its original's index
  for (const CheckRecord& record : records) {
    if (record.kind != RecordKind::kCheck) continue;
    // A correction whose target is known joins that target's original. Its own seq is registered
    // too, so a correction of a correction reaches the same original. A correction of an unknown
    // seq falls through and counts as a new check.
    if (record.corrects) {
      auto it = by_seq.find(*record.corrects);
      if (it != by_seq.end()) {
        checks[it->second].latest = &record;
        checks[it->second].corrections.push_back(&record);
        by_seq[record.seq] = it->second;
        continue;
      }
    }
    // The index is taken before the push, so it equals the new element's position.
    by_seq[record.seq] = checks.size();
    checks.push_back(EffectiveCheck{&record, &record, {}});
  }
  return checks;
}

std::optional<int64_t> PacksBetween(const std::optional<DeviceReading>& from,
                                    const std::optional<DeviceReading>& to) {
  if (!from || !to) return std::nullopt;
  std::optional<int64_t> a = CounterValue(from->accept_count);
  std::optional<int64_t> b = CounterValue(to->accept_count);
  if (!a || !b || *b < *a) return std::nullopt;
  return *b - *a;
}

std::vector<HoldWindow> HoldWindows(const std::vector<EffectiveCheck>& checks) {
  std::vector<HoldWindow> windows;
  const EffectiveCheck* last_passed = nullptr;
  bool holding = false;  // a failure since the last pass opened a window
  for (const EffectiveCheck& c : checks) {
    // Example: P1, F1, F2, P2, F3 gives {P1, F1, P2} and {P2, F3, none}. F2 opens no window
    // because one is already holding, and back() is safe because holding is set only after a push.
    if (c.passed()) {
      if (holding) windows.back().released_by = &c;
      holding = false;
      last_passed = &c;
    } else if (!holding) {
      windows.push_back(HoldWindow{last_passed, &c, nullptr});
      holding = true;
    }
  }
  return windows;
}

ScheduleState ComputeSchedule(const std::vector<CheckRecord>& records, const Time& session_start,
                              const Time& now) {
  ScheduleState state;
  for (const CheckRecord& record : records) {
    // The last positive interval wins; records with zero or negative minutes leave the interval
    // unchanged.
    if (record.kind == RecordKind::kInterval && record.interval_minutes > 0) {
      state.interval_minutes = record.interval_minutes;
    }
  }
  std::vector<EffectiveCheck> checks = EffectiveChecks(records);

  state.due_at = session_start;
  // With no checks, due_at stays at session_start. Otherwise it follows the last check's original
  // time, so a correction never moves it: a check at 10:00 with 60 minutes gives 11:00.
  for (const EffectiveCheck& c : checks)
    state.due_at = plus(c.check->time, state.interval_minutes * 60);
  std::vector<HoldWindow> windows = HoldWindows(checks);
  // Only the last window can lack released_by.
  const HoldWindow* open_hold =
      !windows.empty() && !windows.back().released_by ? &windows.back() : nullptr;
  // Overdue starts at the due time itself. With a due time of 11:00, 11:14:59 is amber and
  // 11:15:00 is red.
  if (!before(now, state.due_at)) {
    state.overdue = before(now, plus(state.due_at, std::chrono::seconds(kRedAfter).count()))
                        ? Overdue::kAmber
                        : Overdue::kRed;
  }
  if (open_hold) {
    const EffectiveCheck* failure = open_hold->failure;
    Hold hold;
    // The time and seq come from the original of the window's first failure, not from its latest
    // correction.
    hold.failed_at = failure->check->time;
    hold.failed_seq = failure->check->seq;
    hold.session_start = session_start;
    std::optional<DeviceReading> from;
    if (open_hold->passed_before) {
      hold.since = open_hold->passed_before->check->time;
      from = open_hold->passed_before->check->device;
    }
    // Packs are known only from a passed check's reading to the failure's reading; a hold since
    // session start has no starting reading.
    hold.packs = from ? PacksBetween(from, failure->check->device) : std::nullopt;
    std::string count = hold.packs
                            ? std::to_string(*hold.packs) +
                                  (*hold.packs == 1 ? " pack" : " packs") + " by the device's count"
                            : "pack count not known from the device";
    hold.message = hold.since ? "Hold product since the last passed check at " +
                                    LocalClock(*hold.since) + " (" + count + ")"
                              : "Hold product since the session start at " +
                                    LocalClock(session_start) + " (" + count + ")";
    state.hold = std::move(hold);
  }
  return state;
}

}  // namespace linetally::verification
