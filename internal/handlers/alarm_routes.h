// AlarmRoutes are the alarms' routes, beside the API's fixed ones:
//   GET  /api/alarms                    active alarms and the newest ended ones
//   POST /api/alarms/{id}/acknowledge   {"by":"Ann"}: who saw the alarm
//   GET  /api/alarms/rules              the rules, the settings' state and the newest changes
//   POST /api/alarms/rules              {"by":"Ann","rules":{...}}: change rules
// and the status report's "active_alarms" key (AppendStatus). Rules may be
// changed from any dashboard (the POSTs take the Host check of the other
// POST routes). Failures are text errors: 400 with the reason a change or an
// acknowledgement was refused, 404 "alarm not found", 409 "alarm already
// acknowledged", 500 "failed to save alarm rules: <cause>" (nothing changed).
//
// With a webhook or e-mail set in the state directory's notifications.json,
// each alarm's start and end is posted to the webhook ({"event":"started"|
// "ended","alarm":{...}}) and mailed to the recipients, each through its
// channel's bounded queue; GET /api/alarms shows the channels' state under
// "notifications".
//
// Each alarm's start, acknowledgement and end is written to its session's
// alarm file (alarms::AlarmHistory); at the start the alarms of the open
// session and of the newest closed ones are read back, so that an alarm
// active at a stop carries on (its condition seen again) or ends (not seen
// within the clear span); one of a session closed meanwhile ends at the
// session's end. GET /api/alarms shows the history's state under "history".
//
// With a mirror (StartMirror), each step goes on as {"event":"started"|
// "acknowledged"|"ended","alarm":{...}} and, after it, the device's active
// alarms ({"session","active":[...]}, or nothing when none is active).
//
// A watcher thread feeds the alarm book: the open session's device status,
// the figures of the polls recorded since it last looked, and (every
// kChecksPeriod) the check schedule. It looks when a poll is over (Wake,
// which the program hands the controller as its poll listener), when the
// book's next delay falls due, when the device status turns by itself, and
// at the latest kFallbackPeriod after its last look; all of it on the clock,
// so that an alarm is raised, mailed and posted as its delay ends.
//
// Thread-safety: the routes run concurrently; the rule file, the book and
// the session owner lock for themselves; the line watch belongs to the
// watcher thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/alarms/alarm_book.h"
#include "internal/alarms/alarm_file.h"
#include "internal/alarms/alarm_history.h"
#include "internal/alarms/line_watch.h"
#include "internal/alarms/rule_file.h"
#include "internal/base/clock.h"
#include "internal/base/json_writer.h"
#include "internal/handlers/http.h"
#include "internal/notify/channels.h"
#include "internal/sessions/registry.h"
#include "internal/verification/check_book.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::handlers {

class AlarmRoutes {
 public:
  // The longest the watcher goes without a look: what changes without
  // waking it (a session opened or closed, a poll's events that waited for
  // the disk) is seen within it.
  static constexpr std::chrono::seconds kFallbackPeriod{1};
  // How often it reads the open session's check record.
  static constexpr std::chrono::seconds kChecksPeriod{5};
  // Events looked at per look: far more than one poll's answers.
  static constexpr int kLookBack = 64;
  // Ended alarms listed by GET /api/alarms.
  static constexpr size_t kEndedListed = 50;
  // Closed sessions whose alarm files are read at the start, newest first:
  // an alarm is left active in a closed session's file only when the
  // program stopped within a look of the disconnect, so the last few hold
  // any there are.
  static constexpr size_t kClosedSessionsReadBack = 3;

  // Where the alarm steps go besides the files (the MQTT mirror). `event`:
  // one step's document; `active`: the device's active alarms after it,
  // empty when none is active. Called on the thread of the step, one call
  // at a time.
  struct Mirror {
    std::function<void(const std::string& device_ip, const std::string& event)> event;
    std::function<void(const std::string& device_ip, const std::string& active)> active;
  };

  // `store` and `session_owner` are shared, not owned, and outlive the
  // routes. The rules are read from `state_dir`.
  AlarmRoutes(storage::Store* store, const collector::SessionOwner* session_owner,
              const std::string& state_dir, Clock* clock = &SystemClock());
  ~AlarmRoutes();

  AlarmRoutes(const AlarmRoutes&) = delete;
  AlarmRoutes& operator=(const AlarmRoutes&) = delete;

  // Starts the notifications and the watcher; once.
  void Start();
  // Reads notifications.json and starts the channels it sets up, which the
  // book's alarms are handed to. Called by Start.
  void StartNotifications();

  // The notification channels (the settings route reloads them).
  notify::Channels& channels() { return channels_; }
  // Stops the watcher and the notifier (an attempt under way ends within
  // its bound); nothing is fed or sent after it returns.
  void Stop();

  // Hands every step from now on to `mirror`, and the open session's
  // active alarms at once (a value left at the broker by an earlier run is
  // so replaced).
  void StartMirror(Mirror mirror);
  // Nothing is handed on after it returns.
  void StopMirror();

  // Attaches the four routes; they keep `routes` alive.
  static void Register(Router& router, const std::shared_ptr<AlarmRoutes>& routes);

  // "active_alarms": the number of active alarms.
  void AppendStatus(JsonWriter& json) const;

  alarms::AlarmBook& book() { return book_; }

  // One look of the watcher (the device, new polls and, when `checks`, the
  // check schedule); tests call it instead of starting the thread.
  void Look(bool checks);

  // Makes the watcher look now (a poll is over, the rules changed). Never
  // waits; from any thread, before Start and after Stop included.
  void Wake();

  void HandleAlarms(ResponseWriter& w, Request& r);
  void HandleAcknowledge(ResponseWriter& w, Request& r);
  void HandleRules(ResponseWriter& w, Request& r);
  void HandleChangeRules(ResponseWriter& w, Request& r);

 private:
  void writeRules(ResponseWriter& w, int status);
  // The session with id `id`, open or closed.
  std::optional<sessions::DeviceRecord> sessionOf(const std::string& id) const;
  // The alarm file of session `id`; empty when it is not known.
  std::string alarmFileOf(const std::string& id) const;
  // Reads back the alarms of the open session and the newest closed ones.
  void restoreAlarms();
  // One step of `alarm`: written to its file, handed to the notifier
  // (start and end) and the mirror.
  void onStep(alarms::AlarmStep step, const alarms::Alarm& alarm);
  void mirrorStep(alarms::AlarmStep step, const alarms::Alarm& alarm);
  // {"session","active":[...]}: the session's active alarms; empty when none is.
  std::string activeDocument(const std::string& session) const;
  // The watcher's wait after a look: until it is woken, the next time
  // something falls due, or `stop`. True when stopped.
  bool waitForNextLook(const std::stop_token& stop);

  storage::Store* const store_;
  const collector::SessionOwner* const sessions_;
  const std::string state_dir_;
  Clock* const clock_;
  std::mutex change_mu_;  // held by a rule change from reading the rules to the book's update
  alarms::RuleFile rules_;
  alarms::AlarmHistory history_;
  std::string
      restore_problem_;  // why alarms could not be read back; written before the server starts
  alarms::AlarmBook book_;
  verification::CheckBook checks_;

  // The watcher's own state.
  alarms::LineWatch watch_;
  bool looked_ = false;          // the first look has told the book its session
  std::string watched_session_;  // the session whose events were looked at
  int64_t last_event_id_ = -1;   // the newest event looked at; -1: none yet
  Clock::TimePoint next_checks_{};
  std::optional<Clock::TimePoint> status_turns_at_;  // from the last look's device status

  std::mutex wake_mu_;  // guards woken_
  std::condition_variable_any wake_cv_;
  bool woken_ = false;  // a look is asked for

  // The notifications, as long as the routes live.
  notify::Channels channels_;

  std::mutex mirror_mu_;  // guards mirror_; held across a step's hand-on, so they go in order
  Mirror mirror_;

  std::jthread watcher_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_
