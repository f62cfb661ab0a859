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
// A watcher thread feeds the alarm book every kWatchPeriod on the clock:
// the open session's device status, the figures of the polls recorded
// since it last looked, and (every kChecksPeriod) the check schedule.
//
// Thread-safety: the routes run concurrently; the rule file, the book and
// the session owner lock for themselves; the line watch belongs to the
// watcher thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/alarms/alarm_book.h"
#include "internal/alarms/line_watch.h"
#include "internal/alarms/rule_file.h"
#include "internal/base/clock.h"
#include "internal/base/json_writer.h"
#include "internal/handlers/http.h"
#include "internal/notify/channels.h"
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
  // How often the watcher looks at the device status and new polls.
  static constexpr std::chrono::seconds kWatchPeriod{1};
  // How often it reads the open session's check record.
  static constexpr std::chrono::seconds kChecksPeriod{5};
  // Events looked at per look: far more than one poll's answers.
  static constexpr int kLookBack = 64;
  // Ended alarms listed by GET /api/alarms.
  static constexpr size_t kEndedListed = 50;

  // `store` and `session_owner` are shared, not owned, and outlive the
  // routes. The rules are read from `state_dir`.
  AlarmRoutes(storage::Store* store, const collector::SessionOwner* session_owner, const std::string& state_dir,
              Clock* clock = &SystemClock());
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

  // Attaches the four routes; they keep `routes` alive.
  static void Register(Router& router, const std::shared_ptr<AlarmRoutes>& routes);

  // "active_alarms": the number of active alarms.
  void AppendStatus(JsonWriter& json) const;

  alarms::AlarmBook& book() { return book_; }

  // One look of the watcher (the device, new polls and, when `checks`, the
  // check schedule); tests call it instead of starting the thread.
  void Look(bool checks);

  void handleAlarms(ResponseWriter& w, Request& r);
  void handleAcknowledge(ResponseWriter& w, Request& r);
  void handleRules(ResponseWriter& w, Request& r);
  void handleChangeRules(ResponseWriter& w, Request& r);

 private:
  void writeRules(ResponseWriter& w, int status);

  storage::Store* const store_;
  const collector::SessionOwner* const sessions_;
  const std::string state_dir_;
  Clock* const clock_;
  std::mutex change_mu_;  // held by a rule change from reading the rules to the book's update
  alarms::RuleFile rules_;
  alarms::AlarmBook book_;
  verification::CheckBook checks_;

  // The watcher's own state.
  alarms::LineWatch watch_;
  std::string watched_session_;  // the session whose events were looked at
  int64_t last_event_id_ = -1;   // the newest event looked at; -1: none yet
  Clock::TimePoint next_checks_{};

  // The notifications, as long as the routes live.
  notify::Channels channels_;

  std::jthread watcher_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_ALARM_ROUTES_H_
