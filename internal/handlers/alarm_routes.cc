/*
 * Wires the alarm book to its inputs and outputs. The constructor loads the rules, reads alarms
 * back from the open session's and the newest closed sessions' alarm files, and sends every step
 * the book reports through onStep to the history file, the notification channels and the mirror.
 * Start runs a watcher thread that loops Look then waitForNextLook: it feeds the line watch with
 * device status, newly stored polls and, now and then, the check schedule, then ticks the book;
 * Wake cuts its wait short. The HTTP handlers read the book, acknowledge alarms (which also pass
 * through onStep) and change rules under change_mu_, waking the watcher afterwards. Stop joins the
 * watcher before the channels stop, and the destructor clears the book's listener after that.
 */
#include "internal/handlers/alarm_routes.h"

#include <charconv>

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/host_check.h"
#include "internal/notify/mail.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/store.h"
#include "internal/verification/check_file.h"
#include "internal/verification/schedule.h"

namespace linetally::handlers {
namespace {

// Gives the "event" value of a step document: the webhook's started and ended, and the mirror's
// acknowledged too.
const char* stepEventName(alarms::AlarmStep step) {
  switch (step) {
    case alarms::AlarmStep::kStarted:
      return "started";
    case alarms::AlarmStep::kAcknowledged:
      return "acknowledged";
    case alarms::AlarmStep::kEnded:
      return "ended";
  }
  // Reached only by a value that is none of the three named steps; such a value is reported as
  // "started".
  return "started";
}

// {"event":"started","alarm":{...}}: what the webhook and the mirror send.
std::string stepDocument(alarms::AlarmStep step, const alarms::Alarm& alarm) {
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("event");
  json.String(stepEventName(step));
  json.Key("alarm");
  // The alarms module writes the alarm object, so the step document, activeDocument and GET
  // /api/alarms all share one alarm form.
  alarms::WriteAlarm(json, alarm);
  json.EndObject();
  return body;
}

// Compares only seconds, then nanos; the offset plays no part. For example {5 s, 900 ns} is before
// {6 s, 0 ns}, and {6 s, 0 ns} is before {6 s, 1 ns}.
bool isBefore(const Time& a, const Time& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

// The alarm's e-mail: "Alarm started: Mean weight under nominal" and what
// was seen, with its times, for a phone's lock screen.
std::string alarmMail(const alarms::Alarm& alarm, bool started) {
  // The rule kind's label heads both the subject and the body.
  const std::string label(alarms::SpecOf(alarm.kind).label);
  std::string text =
      label + ": " + alarm.text + "\n\nStarted: " + FormatRFC3339(alarm.started) + "\n";
  // The acknowledgement and end lines appear only when the alarm carries them, so a start mail
  // normally shows just the start time.
  if (alarm.acknowledged_at) {
    text += "Acknowledged: " + FormatRFC3339(*alarm.acknowledged_at) + " by " +
            alarm.acknowledged_by + "\n";
  }
  if (alarm.ended) text += "Ended: " + FormatRFC3339(*alarm.ended) + "\n";
  text += "\nAlarm " + std::to_string(alarm.id) + ", from Tessaline Reader.\n";
  // The flag chooses the subject; onStep passes false for an end and never calls this for an
  // acknowledgement.
  return notify::MailItem((started ? "Alarm started: " : "Alarm ended: ") + label, text);
}

}  // namespace

// Members are built in their declared order. rules_ is loaded before book_ takes its rules, and
// watch_ gets the address of a book_ that is already built. history_ finds each session's file
// through alarmFileOf at the time it writes.
AlarmRoutes::AlarmRoutes(storage::Store* store, const collector::SessionOwner* session_owner,
                         const std::string& state_dir, Clock* clock)
    : store_(store),
      sessions_(session_owner),
      state_dir_(state_dir),
      clock_(clock),
      rules_(state_dir, clock),
      history_([this](const std::string& session) { return alarmFileOf(session); }),
      book_(clock, rules_.Rules()),
      checks_(clock),
      watch_(&book_),
      channels_(clock, state_dir) {
  // A damaged rule file is only logged here. The book still starts with what rules_.Rules()
  // returns, and the problem stays visible through GET /api/alarms/rules.
  if (rules_.State() == alarms::RuleFileState::kDamaged) {
    log::Warn("alarm rules", {{"error", rules_.Problem()}});
  }
  // The book reports only starts and ends through this listener. Acknowledgements reach onStep
  // from HandleAcknowledge.
  book_.SetListener([this](const alarms::Alarm& alarm, bool started) {
    onStep(started ? alarms::AlarmStep::kStarted : alarms::AlarmStep::kEnded, alarm);
  });
  // Runs inside the constructor, before the watcher or any route exists, so restore_problem_ is
  // written here without a lock.
  restoreAlarms();
}

// An empty id matches nothing. The open session is tried first, then the owner's closed sessions.
std::optional<sessions::DeviceRecord> AlarmRoutes::sessionOf(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  if (std::optional<sessions::DeviceRecord> current = sessions_->Current();
      current && current->ID == id) {
    return current;
  }
  return sessions_->Closed(id);
}

std::string AlarmRoutes::alarmFileOf(const std::string& id) const {
  std::optional<sessions::DeviceRecord> record = sessionOf(id);
  // A session that cannot be found gives the history an empty path.
  return record ? alarms::AlarmFilePath(sessions_->FilePath(*record)) : std::string();
}

void AlarmRoutes::restoreAlarms() {
  // One snapshot of the registry, so the open session and the closed ones read all come from the
  // same state.
  const sessions::State registry = sessions_->Snapshot();
  std::vector<alarms::Alarm> restored;
  // The lowest id the book may hand out next. It stays 1 unless some file could not be read.
  int64_t next_id_at_least = 1;
  auto read = [&](const sessions::DeviceRecord& record) {
    const std::string path = alarms::AlarmFilePath(sessions_->FilePath(record));
    Result<alarms::AlarmFileContents> contents = alarms::ReadAlarmFile(path, record.ID);
    // Only the last failure is kept in restore_problem_; the remaining sessions are still read.
    if (!contents) {
      restore_problem_ = contents.error().message();
      log::Error("read alarms back", {{"session", record.ID}, {"error", restore_problem_}});
      // Its ids are not known: new ones start past any a file can hold
      // (they count from 1), so that none is repeated in it.
      next_id_at_least = std::max(next_id_at_least, clock_->WallNow().seconds);
      return;
    }
    for (alarms::Alarm& alarm : contents->alarms) {
      // Only sessions that have a DisconnectedAt end their active alarms here; the open session's
      // alarms go to the book still active. The end is never earlier than the start: a disconnect
      // at 10:00 with an alarm started at 10:02 gives an end of 10:02.
      if (alarm.active() && record.DisconnectedAt) {
        // Its session ended while the program was away from it: so did
        // the alarm, at the latest.
        alarm.ended = isBefore(*record.DisconnectedAt, alarm.started) ? alarm.started
                                                                      : *record.DisconnectedAt;
        // Written to the file so the next read-back finds the alarm ended. It is not notified or
        // mirrored.
        history_.Record(alarms::AlarmStep::kEnded, alarm);
      }
      restored.push_back(std::move(alarm));
    }
  };
  // The open session is read first, then closed sessions newest first (the history reversed), at
  // most kClosedSessionsReadBack of them; of 5 closed sessions only the newest 3 are read.
  if (registry.CurrentDevice) read(*registry.CurrentDevice);
  size_t closed = 0;
  for (auto it = registry.DeviceHistory.rbegin();
       it != registry.DeviceHistory.rend() && closed < kClosedSessionsReadBack; ++it, ++closed) {
    read(*it);
  }
  if (!restored.empty())
    log::Info("alarms read back", {{"alarms", static_cast<int64_t>(restored.size())}});
  // The book receives every restored alarm, ended ones included, together with the id floor.
  book_.Restore(std::move(restored), next_id_at_least);
}

// Steps go first to the file, then to the channels (starts and ends only), then to the mirror.
// Starts and ends come from the book's listener on whichever thread drives the book;
// acknowledgements come from a request thread.
void AlarmRoutes::onStep(alarms::AlarmStep step, const alarms::Alarm& alarm) {
  history_.Record(step, alarm);
  if (step != alarms::AlarmStep::kAcknowledged) {
    channels_.Notify(stepDocument(step, alarm),
                     alarmMail(alarm, step == alarms::AlarmStep::kStarted));
  }
  mirrorStep(step, alarm);
}

void AlarmRoutes::mirrorStep(alarms::AlarmStep step, const alarms::Alarm& alarm) {
  // Held across both calls, so one step's event and the active list that follows it are never
  // interleaved with another step's.
  std::lock_guard lock(mirror_mu_);
  // No mirror has been set, or it was stopped: nothing is handed on.
  if (!mirror_.event) return;
  std::optional<sessions::DeviceRecord> record = sessionOf(alarm.session);
  // An alarm whose session can no longer be found has no device address, so it is not mirrored.
  if (!record) return;
  mirror_.event(record->IP, stepDocument(step, alarm));
  // Sent after every step, ends included, so the clearing of a device's last active alarm goes out
  // as an empty document.
  mirror_.active(record->IP, activeDocument(alarm.session));
}

std::string AlarmRoutes::activeDocument(const std::string& session) const {
  // The book's active alarms, narrowed to this session; an empty result gives an empty string.
  std::vector<alarms::Alarm> active = book_.Active();
  std::erase_if(active, [&session](const alarms::Alarm& a) { return a.session != session; });
  if (active.empty()) return {};
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("session");
  json.String(session);
  json.Key("active");
  json.BeginArray();
  for (const alarms::Alarm& a : active) alarms::WriteAlarm(json, a);
  json.EndArray();
  json.EndObject();
  return body;
}

// Swapped under the same lock that mirrorStep holds, so no step is handed to both the old and the
// new mirror.
void AlarmRoutes::StartMirror(Mirror mirror) {
  std::lock_guard lock(mirror_mu_);
  mirror_ = std::move(mirror);
  if (std::optional<sessions::DeviceRecord> current = sessions_->Current();
      current && mirror_.active) {
    mirror_.active(current->IP, activeDocument(current->ID));
  }
}

void AlarmRoutes::StopMirror() {
  std::lock_guard lock(mirror_mu_);
  mirror_ = Mirror{};
}

// Stop joins the watcher first, so no look can fire the listener while it is being cleared.
AlarmRoutes::~AlarmRoutes() {
  Stop();
  book_.SetListener(nullptr);
}

void AlarmRoutes::StartNotifications() { channels_.Reload(); }

void AlarmRoutes::Start() {
  StartNotifications();
  // The jthread's stop token ends the loop. RunGuarded wraps the body under the name "alarm
  // watcher".
  watcher_ = std::jthread([this](std::stop_token stop) {
    RunGuarded("alarm watcher", [this, &stop] {
      while (!stop.stop_requested()) {
        // next_checks_ is read and written only on this thread; once the checks run, the next read
        // falls kChecksPeriod later.
        const bool checks = clock_->Now() >= next_checks_;
        if (checks) next_checks_ = clock_->Now() + kChecksPeriod;
        Look(checks);
        // A true return means a stop was asked for during the wait.
        if (waitForNextLook(stop)) return;
      }
    });
  });
}

// The flag is set under the mutex before the notify, so a watcher that is just about to wait still
// sees it.
void AlarmRoutes::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

bool AlarmRoutes::waitForNextLook(const std::stop_token& stop) {
  // The wait ends at the earliest of four times: kFallbackPeriod from now, the next checks read,
  // the book's next due delay, and the device status's own turn. For example, with the fallback 1
  // s away, the checks 3 s away and a delay due in 0.4 s, the watcher looks again after 0.4 s.
  Clock::TimePoint deadline = std::min(clock_->DeadlineAfter(kFallbackPeriod), next_checks_);
  if (const std::optional<Clock::TimePoint> due = book_.NextDue()) {
    deadline = std::min(deadline, *due);
  }
  if (status_turns_at_) deadline = std::min(deadline, *status_turns_at_);
  // The predicate reads woken_ under this lock.
  std::unique_lock lock(wake_mu_);
  (void)clock_->WaitUntil(lock, wake_cv_, deadline, stop, [this] { return woken_; });
  // A wake that comes during the next look asks for one more.
  woken_ = false;
  return stop.stop_requested();
}

// The destructor calls this again. By then the watcher is no longer joinable, so only the
// channels' Stop runs a second time.
void AlarmRoutes::Stop() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  channels_.Stop();
}

// The order matters. A session switch resets the position, the watch and the book before any new
// input is seen; then come device status, polls and checks, and only after them does the book tick
// on what was observed.
void AlarmRoutes::Look(bool checks) {
  const std::optional<sessions::DeviceRecord> current = sessions_->Current();
  const std::string session = current ? current->ID : std::string();
  // A different open session, or none (an empty id), resets the event position and the line watch
  // and tells the book; the first look always does this.
  if (session != watched_session_ || !looked_) {
    looked_ = true;
    watched_session_ = session;
    last_event_id_ = -1;
    watch_.Reset();
    book_.SetSession(session);
  }
  // Gives the history another try at writes that failed earlier.
  history_.Retry();
  const std::optional<collector::DeviceStatusReport> status = sessions_->ReportDeviceStatus();
  // Kept for waitForNextLook, which wakes when the status turns by itself.
  status_turns_at_ = status ? status->turns_at : std::nullopt;
  watch_.ObserveDevice(status);

  if (current) {
    const std::vector<storage::StoredEventPtr> recent = store_->Recent(kLookBack);
    // back() is taken as the newest id; with no events the newest is 0.
    const int64_t newest = recent.empty() ? 0 : recent.back()->id;
    // The first look at a session judges the polls after it: what was
    // recorded before the program started was judged then.
    if (last_event_id_ < 0 || newest < last_event_id_) last_event_id_ = newest;
    std::vector<storage::Event> events;
    storage::EventDecoder decoder;
    for (const storage::StoredEventPtr& stored : recent) {
      // Only events past the position are decoded. With a last id of 120 and recent ids 100..130,
      // events 121..130 are observed; an event that fails to decode is dropped.
      if (stored->id <= last_event_id_) continue;
      storage::Event event;
      if (decoder.DecodeCopy(stored->json, &event)) events.push_back(std::move(event));
    }
    // Moves past everything seen, undecodable events included, so those are never tried again.
    last_event_id_ = newest;
    // The poll is judged by the open session's device type.
    if (!events.empty()) watch_.ObservePoll(current->Type, events);
  }

  if (checks) {
    // Stays empty without an open session or when the check record cannot be read; the watch is
    // still told, with nothing.
    std::optional<verification::ScheduleState> schedule;
    if (current) {
      const verification::SessionRef ref{
          .id = current->ID,
          .type = current->Type,
          .ip = current->IP,
          .connected_at = current->ConnectedAt,
          .check_file = verification::CheckFilePath(sessions_->FilePath(*current))};
      if (Result<verification::CheckLog> log = checks_.Read(ref)) {
        // The schedule runs from the session's connect time up to the check book's clock.
        schedule = verification::ComputeSchedule(log->records, current->ConnectedAt, checks_.Now());
      }
    }
    watch_.ObserveChecks(schedule);
  }
  // Ticking after all the observations lets a delay that has run out start its alarm within this
  // same look.
  book_.Tick();
}

// Each handler holds a shared_ptr copy, so the routes live as long as the router keeps any of
// them.
void AlarmRoutes::Register(Router& router, const std::shared_ptr<AlarmRoutes>& routes) {
  auto route = [routes](void (AlarmRoutes::*fn)(ResponseWriter&, Request&)) {
    return [routes, fn](ResponseWriter& w, Request& r) { (routes.get()->*fn)(w, r); };
  };
  router.Handle("GET /api/alarms", route(&AlarmRoutes::HandleAlarms));
  router.Handle("GET /api/alarms/rules", route(&AlarmRoutes::HandleRules));
  // The two POSTs go through RequireLocalHost with text errors; the two GETs do not.
  router.Handle("POST /api/alarms/rules",
                RequireLocalHost(route(&AlarmRoutes::HandleChangeRules), ErrorForm::kText));
  router.Handle("POST /api/alarms/{id}/acknowledge",
                RequireLocalHost(route(&AlarmRoutes::HandleAcknowledge), ErrorForm::kText));
}

void AlarmRoutes::AppendStatus(JsonWriter& json) const {
  json.Key("active_alarms");
  json.Int(book_.ActiveCount());
}

void AlarmRoutes::HandleAlarms(ResponseWriter& w, Request&) {
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("active");
  json.BeginArray();
  for (const alarms::Alarm& a : book_.Active()) alarms::WriteAlarm(json, a);
  json.EndArray();
  json.Key("ended");
  json.BeginArray();
  size_t listed = 0;
  // Ended alarms in the order book_.All() gives, with active ones skipped, at most kEndedListed of
  // them: the 51st ended alarm breaks the loop before it is written.
  for (const alarms::Alarm& a : book_.All()) {
    if (a.active()) continue;
    if (listed++ == kEndedListed) break;
    alarms::WriteAlarm(json, a);
  }
  json.EndArray();
  json.Key("notifications");
  channels_.WriteState(json);
  // The history state is copied once, so the three fields below agree with each other.
  const alarms::AlarmHistoryState history = history_.State();
  json.Key("history");
  json.BeginObject();
  json.Key("waiting");
  json.Int(static_cast<int64_t>(history.waiting));
  json.Key("dropped");
  json.Int(static_cast<int64_t>(history.dropped));
  json.Key("error");
  if (history.error.empty()) {
    json.Null();
  } else {
    json.String(history.error);
  }
  json.Key("read_error");
  // restore_problem_ is set only during construction, so it names the last alarm file that could
  // not be read back.
  if (restore_problem_.empty()) {
    json.Null();
  } else {
    json.String(restore_problem_);
  }
  json.EndObject();
  json.EndObject();
  writeJSON(w, 200, body);
}

void AlarmRoutes::HandleAcknowledge(ResponseWriter& w, Request& r) {
  const std::string id_text = r.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The id must be all digits of a positive int64. "12" passes; "12a", "0", "-3" or a number that
  // overflows get 404, just like an unknown alarm.
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id <= 0) {
    WriteTextError(w, 404, "alarm not found");
    return;
  }
  // The body is parsed only after the id, so a bad id gets 404 even when the body is bad too.
  Result<std::string> by = alarms::ParseAcknowledgement(r.body());
  if (!by) {
    WriteTextError(w, 400, by.error().message());
    return;
  }
  auto acked = book_.Acknowledge(id, *by);
  if (!acked) {
    // kUnknown gives 404; any other failure is answered 409 as already acknowledged.
    if (acked.error() == alarms::AckFailure::kUnknown) {
      WriteTextError(w, 404, "alarm not found");
    } else {
      WriteTextError(w, 409, "alarm already acknowledged");
    }
    return;
  }
  log::Info("alarm acknowledged", {{"alarm", acked->id}, {"by", acked->acknowledged_by}});
  // Runs on the request thread: the step goes to the file and the mirror, and onStep leaves out
  // the notifications.
  onStep(alarms::AlarmStep::kAcknowledged, *acked);
  std::string body;
  JsonWriter json(&body);
  alarms::WriteAlarm(json, *acked);
  writeJSON(w, 200, body);
}

void AlarmRoutes::HandleRules(ResponseWriter& w, Request&) { writeRules(w, 200); }

void AlarmRoutes::HandleChangeRules(ResponseWriter& w, Request& r) {
  // Changes are serialized, so two POSTs cannot both build on the same old rules with one then
  // overwriting the other.
  std::lock_guard lock(change_mu_);
  Result<alarms::RuleChange> change = alarms::ParseRuleChange(r.body(), rules_.Rules());
  if (!change) {
    WriteTextError(w, 400, change.error().message());
    return;
  }
  // The rules are saved before the book gets them: a save failure answers 500 and leaves the book
  // on the old rules.
  if (Status saved = rules_.Apply(*change); !saved) {
    log::Error("save alarm rules", {{"error", saved.error()}});
    WriteTextError(w, 500, "failed to " + saved.error().message());
    return;
  }
  // The book gets exactly the rules of the change that was just saved.
  book_.SetRules(change->rules);
  // A delay made shorter may be over already, or sooner than the watcher
  // planned.
  Wake();
  log::Info("alarm rules changed", {{"by", change->by}, {"change", change->description}});
  writeRules(w, 200);
}

void AlarmRoutes::writeRules(ResponseWriter& w, int status) {
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("rules");
  alarms::WriteRulesList(json, rules_.Rules());
  json.Key("settings");
  // The rule file's state by name, reported next to the problem text when there is one.
  json.String(alarms::RuleFileStateName(rules_.State()));
  json.Key("settings_problem");
  if (const std::string problem = rules_.Problem(); !problem.empty()) {
    json.String(problem);
  } else {
    json.Null();
  }
  json.Key("changes");
  json.BeginArray();
  const std::vector<alarms::RuleChangeRecord> changes = rules_.Changes();
  // The changes are written in the reverse of the order Changes() returns.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    json.BeginObject();
    json.Key("time");
    json.String(FormatRFC3339(it->at));
    json.Key("by");
    json.String(it->by);
    json.Key("change");
    json.String(it->description);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  writeJSON(w, status, body);
}

}  // namespace linetally::handlers
