// AlarmBook is the alarms' state machine. It is fed what the line shows
// (the device status, each poll's figures, the verification record's
// schedule) and judges every rule on its clock:
//   a condition that holds for the rule's delay (device offline and no data:
//   their figure in seconds; check overdue: its figure in minutes; the
//   others: at once) raises an alarm with its start time;
//   an alarm ends when its condition has not held for kClearAfter, so that a
//   figure hovering at its limit does not start and end alarms poll by poll;
//   a condition that stops before its delay raises nothing;
//   a rule switched off ends its alarm;
//   an alarm belongs to the session open when it started, and ends when
//   another session (or none) is watched: its conditions were that
//   session's.
// An alarm may be acknowledged (who, when) while active or after its end.
// The newest kMaxAlarmsKept alarms are kept in memory. Alarms read back
// after a restart (Restore) carry on: one still active waits, as a
// condition that stopped, for its condition to be seen again.
//
// Thread-safety: every method may be called from any thread; one mutex.
// The listener is called after it is released, on the feeding thread.

#ifndef LINETALLY_INTERNAL_ALARMS_ALARM_BOOK_H_
#define LINETALLY_INTERNAL_ALARMS_ALARM_BOOK_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/alarms/rules.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::alarms {

// How long a condition must be gone before its alarm ends: two polls at
// the default interval.
inline constexpr std::chrono::seconds kClearAfter{20};
// Alarms kept for the list (active and ended): days of a troubled line.
inline constexpr size_t kMaxAlarmsKept = 200;

struct Alarm {
  int64_t id = 0;
  AlarmKind kind = AlarmKind::kDeviceOffline;
  std::string session;           // the session open when it started ("dev-0000000a")
  std::optional<double> figure;  // the rule's figure when it started; none for a rule without one
  std::string text;              // what was seen when it started ("T1T2 3.1 % over 2.5 %")
  Time started;
  std::optional<Time> acknowledged_at;
  std::string acknowledged_by;
  std::optional<Time> ended;
  bool active() const { return !ended.has_value(); }
};

// Writes {"id","rule","label","text","started","acknowledged_at",
// "acknowledged_by","ended","session","figure","unit"} (null for what has
// not happened, and the figure of a rule without one).
void WriteAlarm(JsonWriter& json, const Alarm& alarm);

enum class AckFailure { kUnknown, kAlreadyAcknowledged };

class AlarmBook {
 public:
  // Called for each alarm that starts (started true) or ends.
  using Listener = std::function<void(const Alarm& alarm, bool started)>;

  AlarmBook(Clock* clock, AlarmRules rules);

  AlarmBook(const AlarmBook&) = delete;
  AlarmBook& operator=(const AlarmBook&) = delete;

  void SetListener(Listener listener);

  // The session whose line is watched from now on ("": none). Alarms of
  // any other session end now, and every condition starts afresh.
  void SetSession(const std::string& session);

  // Takes alarms read back from before a restart (any order). The newest
  // kMaxAlarmsKept are kept; ids go on after the largest. An active one
  // carries on (one per rule: the newest; others end now) as a condition
  // last seen at the book's start: it ends after kClearAfter unless its
  // condition is seen again, or at the first SetSession when it belongs to
  // another session. Called before the first observation; the listener
  // hears the alarms ended here. `next_id_at_least`: the least id the next
  // alarm may take (when a file could not be read back, its ids are not
  // known, and new ones must not repeat them).
  void Restore(std::vector<Alarm> alarms, int64_t next_id_at_least = 1);
  void SetRules(const AlarmRules& rules);
  AlarmRules Rules() const;

  // Feeds the current state of one condition. `since`: when it began, if
  // the source knows (the device status's "since"); otherwise the first
  // observation that it holds. A since before the book was made counts
  // from the book's start, so that a restart does not raise at once what
  // the first poll may clear. `text` describes what was seen.
  void Observe(AlarmKind kind, bool holds, std::string text = {}, std::optional<Time> since = {});

  // Judges delays as time passes without a new observation.
  void Tick();

  // When the next Tick can raise or end an alarm with nothing new
  // observed: the earliest end of a holding condition's delay, or of an
  // active alarm's clear span. Nothing when no rule waits for time. Whoever
  // feeds the book sets a timer for it, so that an alarm starts when its
  // delay is over, not at the next look.
  std::optional<Clock::TimePoint> NextDue() const;

  // Records who acknowledged alarm `id`.
  std::expected<Alarm, AckFailure> Acknowledge(int64_t id, const std::string& by);

  std::vector<Alarm> Active() const;
  // Every alarm kept, newest first.
  std::vector<Alarm> All() const;
  int ActiveCount() const;

 private:
  struct Condition {
    bool holds = false;
    Clock::TimePoint held_since{};
    Clock::TimePoint gone_since{};
    std::string text;
    std::optional<int64_t> active_id;  // the alarm it raised, while active
  };

  Clock::Duration delayLocked(AlarmKind kind) const;
  // Raises or ends `kind`'s alarm as its condition and the time say; the
  // transitions go to *changed.
  void judgeLocked(AlarmKind kind, std::vector<std::pair<Alarm, bool>>* changed);
  Alarm* findLocked(int64_t id);
  void notify(const std::vector<std::pair<Alarm, bool>>& changed);
  // Ends `alarm` now and forgets it as its condition's active alarm.
  void endLocked(Alarm* alarm, std::vector<std::pair<Alarm, bool>>* changed);
  void keepBoundLocked();

  Clock* const clock_;
  const Clock::TimePoint start_;
  const Time start_wall_;
  mutable std::mutex mu_;  // guards everything below
  AlarmRules rules_;
  std::string session_;       // the watched session
  bool session_set_ = false;  // SetSession has been called
  std::array<Condition, kAlarmKindCount> conditions_;
  std::deque<Alarm> alarms_;  // oldest first
  int64_t next_id_ = 1;
  Listener listener_;
};

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_ALARM_BOOK_H_
