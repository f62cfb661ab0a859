/*
 * Tracks one condition per alarm kind and the list of alarms in memory, oldest first, behind one
 * mutex. Observe, Tick, SetRules, SetSession and Restore change condition state under the lock,
 * then call judgeLocked or endLocked. Those calls collect start and end transitions into a local
 * vector. notify hands the transitions to the listener after the lock is released. Delays are
 * measured on the monotonic clock, while alarm timestamps use wall time. keepBoundLocked trims
 * ended alarms after each addition.
 */
#include "internal/alarms/alarm_book.h"

#include <algorithm>

namespace linetally::alarms {
namespace {

void writeOptionalTime(JsonWriter& json, const std::optional<Time>& t) {
  if (t) {
    json.String(FormatRFC3339(*t));
  } else {
    json.Null();
  }
}

// Seconds and nanoseconds are subtracted separately, and a negative nanosecond part still sums
// correctly. From {10 s, 0.9 s} to {12 s, 0.1 s}: 2 s − 0.8 s = 1.2 s.
std::chrono::nanoseconds between(const Time& from, const Time& to) {
  return std::chrono::seconds(to.seconds - from.seconds) +
         std::chrono::nanoseconds(to.nanos - from.nanos);
}

}  // namespace

void WriteAlarm(JsonWriter& json, const Alarm& alarm) {
  const RuleSpec& spec = SpecOf(alarm.kind);
  json.BeginObject();
  json.Key("id");
  json.Int(alarm.id);
  json.Key("rule");
  json.String(spec.code);
  json.Key("label");
  json.String(spec.label);
  json.Key("text");
  json.String(alarm.text);
  json.Key("started");
  json.String(FormatRFC3339(alarm.started));
  json.Key("acknowledged_at");
  writeOptionalTime(json, alarm.acknowledged_at);
  json.Key("acknowledged_by");
  // The acknowledger's name is null unless an acknowledgement time exists.
  if (alarm.acknowledged_at) {
    json.String(alarm.acknowledged_by);
  } else {
    json.Null();
  }
  json.Key("ended");
  writeOptionalTime(json, alarm.ended);
  json.Key("session");
  json.String(alarm.session);
  json.Key("figure");
  if (alarm.figure) {
    // FigureText supplies the number already in JSON form.
    json.Raw(FigureText(*alarm.figure));
  } else {
    json.Null();
  }
  json.Key("unit");
  json.String(spec.unit);
  json.EndObject();
}

// The wall-clock start is kept so that Observe can clamp a "since" from before the book existed.
AlarmBook::AlarmBook(Clock* clock, AlarmRules rules)
    : clock_(clock), start_(clock->Now()), start_wall_(clock->WallNow()), rules_(rules) {}

void AlarmBook::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void AlarmBook::SetRules(const AlarmRules& rules) {
  std::vector<std::pair<Alarm, bool>> changed;
  {
    std::lock_guard lock(mu_);
    rules_ = rules;
    // Every rule is judged again at once: a rule switched off ends its alarm now, and a shortened
    // delay can raise an alarm now.
    for (const RuleSpec& spec : AllRules()) judgeLocked(spec.kind, &changed);
  }
  notify(changed);
}

void AlarmBook::SetSession(const std::string& session) {
  std::vector<std::pair<Alarm, bool>> changed;
  {
    std::lock_guard lock(mu_);
    // The first call always runs, even with "", because session_set_ starts false.
    if (session_set_ && session == session_) return;
    session_set_ = true;
    session_ = session;
    const Clock::TimePoint now = clock_->Now();
    for (Condition& c : conditions_) {
      if (c.active_id) {
        Alarm* alarm = findLocked(*c.active_id);
        if (alarm == nullptr || alarm->session != session) {
          if (alarm != nullptr) endLocked(alarm, &changed);
          c.active_id.reset();
        }
      }
      // Every condition is reset, so a delay counts again from the next Observe that holds.
      c.holds = false;
      c.held_since = now;
      c.gone_since = now;
      c.text.clear();
    }
  }
  notify(changed);
}

void AlarmBook::Restore(std::vector<Alarm> alarms, int64_t next_id_at_least) {
  std::vector<std::pair<Alarm, bool>> changed;
  {
    std::lock_guard lock(mu_);
    next_id_ = std::max(next_id_, next_id_at_least);
    // Sorting oldest first keeps alarms_ in start order, so the reverse loop below meets the
    // newest alarm of each rule first.
    std::sort(alarms.begin(), alarms.end(), [](const Alarm& a, const Alarm& b) {
      return std::pair(a.started.seconds, a.started.nanos) <
             std::pair(b.started.seconds, b.started.nanos);
    });
    for (Alarm& alarm : alarms) {
      next_id_ = std::max(next_id_, alarm.id + 1);
      alarms_.push_back(std::move(alarm));
    }
    const Clock::TimePoint now = clock_->Now();
    // The newest active alarm of each rule carries on; an older one is
    // over, as its rule cannot have two.
    for (auto it = alarms_.rbegin(); it != alarms_.rend(); ++it) {
      if (!it->active()) continue;
      Condition& c = conditions_[static_cast<size_t>(it->kind)];
      if (c.active_id) {
        endLocked(&*it, &changed);
        continue;
      }
      // The alarm is treated as a condition that just stopped, so it ends kClearAfter from now
      // unless the condition is seen holding again.
      c.active_id = it->id;
      c.holds = false;
      c.gone_since = now;
    }
    keepBoundLocked();
  }
  notify(changed);
}

// Stamps the wall-clock end and queues a copy for the listener. Callers reset the condition's
// active_id themselves.
void AlarmBook::endLocked(Alarm* alarm, std::vector<std::pair<Alarm, bool>>* changed) {
  alarm->ended = clock_->WallNow();
  changed->emplace_back(*alarm, false);
}

void AlarmBook::keepBoundLocked() {
  // Ended alarms go first, oldest first; an active one is never dropped
  // (there are at most kAlarmKindCount).
  while (alarms_.size() > kMaxAlarmsKept) {
    auto oldest_ended =
        std::find_if(alarms_.begin(), alarms_.end(), [](const Alarm& a) { return !a.active(); });
    // When only active alarms remain, the loop stops, so the list may stay above kMaxAlarmsKept.
    if (oldest_ended == alarms_.end()) break;
    alarms_.erase(oldest_ended);
  }
}

AlarmRules AlarmBook::Rules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

Clock::Duration AlarmBook::delayLocked(AlarmKind kind) const {
  const double figure = rules_[kind].figure;
  switch (kind) {
    case AlarmKind::kDeviceOffline:
    case AlarmKind::kNoData:
      return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(figure));
    case AlarmKind::kCheckOverdue:
      return std::chrono::duration_cast<Clock::Duration>(
          std::chrono::duration<double, std::ratio<60>>(figure));
    default:
      return Clock::Duration::zero();
  }
}

void AlarmBook::Observe(AlarmKind kind, bool holds, std::string text, std::optional<Time> since) {
  std::vector<std::pair<Alarm, bool>> changed;
  {
    std::lock_guard lock(mu_);
    Condition& c = conditions_[static_cast<size_t>(kind)];
    const Clock::TimePoint now = clock_->Now();
    // held_since moves only on the change to holding, so repeated holding observations keep the
    // first start.
    if (holds && !c.holds) {
      c.held_since = now;
      if (since) {
        const Time wall_now = clock_->WallNow();
        // A since earlier than the book's start counts from the start. If since is 600 s before
        // start and now is 5 s after, the condition has held 5 s, not 605 s.
        const Time from = between(*since, start_wall_).count() > 0 ? start_wall_ : *since;
        // A since later than the wall clock counts as now rather than as negative.
        const auto ago = std::max(between(from, wall_now), std::chrono::nanoseconds::zero());
        c.held_since = now - std::chrono::duration_cast<Clock::Duration>(ago);
      }
    }
    if (!holds && c.holds) c.gone_since = now;
    c.holds = holds;
    // The text is kept from the last observation that held, so an alarm raised later by Tick still
    // describes it.
    if (holds) c.text = std::move(text);
    judgeLocked(kind, &changed);
  }
  notify(changed);
}

void AlarmBook::Tick() {
  std::vector<std::pair<Alarm, bool>> changed;
  {
    std::lock_guard lock(mu_);
    for (const RuleSpec& spec : AllRules()) judgeLocked(spec.kind, &changed);
  }
  notify(changed);
}

std::optional<Clock::TimePoint> AlarmBook::NextDue() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::TimePoint> due;
  auto consider = [&due](Clock::TimePoint t) {
    if (!due || t < *due) due = t;
  };
  for (const RuleSpec& spec : AllRules()) {
    const Condition& c = conditions_[static_cast<size_t>(spec.kind)];
    // A disabled rule waits for nothing, because judgeLocked ends its alarm at once.
    if (!rules_[spec.kind].enabled) continue;
    if (c.active_id) {
      if (!c.holds) consider(c.gone_since + kClearAfter);
    } else if (c.holds) {
      consider(c.held_since + delayLocked(spec.kind));
    }
  }
  return due;
}

void AlarmBook::judgeLocked(AlarmKind kind, std::vector<std::pair<Alarm, bool>>* changed) {
  Condition& c = conditions_[static_cast<size_t>(kind)];
  const Clock::TimePoint now = clock_->Now();
  const bool enabled = rules_[kind].enabled;
  if (c.active_id) {
    // An alarm ends when its rule is off, or when the condition has been gone kClearAfter. Gone at
    // t, it ends at the first judgement at or after t + 20 s.
    const bool over = !enabled || (!c.holds && now - c.gone_since >= kClearAfter);
    if (!over) return;
    if (Alarm* alarm = findLocked(*c.active_id)) endLocked(alarm, changed);
    c.active_id.reset();
    return;
  }
  if (!enabled || !c.holds || now - c.held_since < delayLocked(kind)) return;
  Alarm alarm;
  alarm.id = next_id_++;
  alarm.kind = kind;
  alarm.session = session_;
  // Only a rule with a unit records its figure, so WriteAlarm writes null for the others.
  if (!SpecOf(kind).unit.empty()) alarm.figure = rules_[kind].figure;
  alarm.text = c.text;
  alarm.started = clock_->WallNow();
  alarms_.push_back(alarm);
  // The new alarm is active, so trimming cannot remove it before active_id points at it.
  keepBoundLocked();
  c.active_id = alarm.id;
  changed->emplace_back(std::move(alarm), true);
}

Alarm* AlarmBook::findLocked(int64_t id) {
  for (Alarm& a : alarms_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Ended alarms may be acknowledged too, and the caller gets a copy.
std::expected<Alarm, AckFailure> AlarmBook::Acknowledge(int64_t id, const std::string& by) {
  std::lock_guard lock(mu_);
  Alarm* alarm = findLocked(id);
  if (alarm == nullptr) return std::unexpected(AckFailure::kUnknown);
  if (alarm->acknowledged_at) return std::unexpected(AckFailure::kAlreadyAcknowledged);
  alarm->acknowledged_at = clock_->WallNow();
  alarm->acknowledged_by = by;
  return *alarm;
}

std::vector<Alarm> AlarmBook::Active() const {
  std::lock_guard lock(mu_);
  std::vector<Alarm> out;
  // Walking backwards lists the active alarms newest first.
  for (auto it = alarms_.rbegin(); it != alarms_.rend(); ++it) {
    if (it->active()) out.push_back(*it);
  }
  return out;
}

std::vector<Alarm> AlarmBook::All() const {
  std::lock_guard lock(mu_);
  return std::vector<Alarm>(alarms_.rbegin(), alarms_.rend());
}

int AlarmBook::ActiveCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(alarms_.begin(), alarms_.end(), [](const Alarm& a) { return a.active(); }));
}

void AlarmBook::notify(const std::vector<std::pair<Alarm, bool>>& changed) {
  if (changed.empty()) return;
  Listener listener;
  {
    std::lock_guard lock(mu_);
    // The listener is copied under the lock and called without it, so it may call back into the
    // book without deadlocking.
    listener = listener_;
  }
  if (!listener) return;
  for (const auto& [alarm, started] : changed) listener(alarm, started);
}

}  // namespace linetally::alarms
