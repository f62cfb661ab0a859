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

// The alarm's e-mail: "Alarm started: Mean weight under nominal" and what
// was seen, with its times, for a phone's lock screen.
std::string AlarmMail(const alarms::Alarm& alarm, bool started) {
  const std::string label(alarms::SpecOf(alarm.kind).label);
  std::string text = label + ": " + alarm.text + "\n\nStarted: " + FormatRFC3339(alarm.started) + "\n";
  if (alarm.acknowledged_at) {
    text += "Acknowledged: " + FormatRFC3339(*alarm.acknowledged_at) + " by " + alarm.acknowledged_by + "\n";
  }
  if (alarm.ended) text += "Ended: " + FormatRFC3339(*alarm.ended) + "\n";
  text += "\nAlarm " + std::to_string(alarm.id) + ", from Tessaline Reader.\n";
  return notify::MailItem((started ? "Alarm started: " : "Alarm ended: ") + label, text);
}

}  // namespace

AlarmRoutes::AlarmRoutes(storage::Store* store, const collector::SessionOwner* session_owner,
                         const std::string& state_dir, Clock* clock)
    : store_(store),
      sessions_(session_owner),
      state_dir_(state_dir),
      clock_(clock),
      rules_(state_dir, clock),
      book_(clock, rules_.Rules()),
      checks_(clock),
      watch_(&book_),
      channels_(clock, state_dir) {
  if (rules_.State() == alarms::RuleFileState::kDamaged) {
    log::Warn("alarm rules", {{"error", rules_.Problem()}});
  }
}

AlarmRoutes::~AlarmRoutes() {
  Stop();
  book_.SetListener(nullptr);
}

void AlarmRoutes::StartNotifications() {
  channels_.Reload();
  notify::Channels* channels = &channels_;
  book_.SetListener([channels](const alarms::Alarm& alarm, bool started) {
    std::string body;
    JsonWriter json(&body);
    json.BeginObject();
    json.Key("event");
    json.String(started ? "started" : "ended");
    json.Key("alarm");
    alarms::WriteAlarm(json, alarm);
    json.EndObject();
    channels->Notify(body, AlarmMail(alarm, started));
  });
}

void AlarmRoutes::Start() {
  StartNotifications();
  watcher_ = std::jthread([this](std::stop_token stop) {
    RunGuarded("alarm watcher", [this, &stop] {
      while (!stop.stop_requested()) {
        const bool checks = clock_->Now() >= next_checks_;
        if (checks) next_checks_ = clock_->Now() + kChecksPeriod;
        Look(checks);
        if (clock_->SleepUntil(clock_->DeadlineAfter(kWatchPeriod), stop)) return;
      }
    });
  });
}

void AlarmRoutes::Stop() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  channels_.Stop();
}

void AlarmRoutes::Look(bool checks) {
  const std::optional<sessions::DeviceRecord> current = sessions_->Current();
  const std::string session = current ? current->ID : std::string();
  if (session != watched_session_) {
    watched_session_ = session;
    last_event_id_ = -1;
    watch_.Reset();
  }
  watch_.ObserveDevice(sessions_->ReportDeviceStatus());

  if (current) {
    const std::vector<storage::StoredEventPtr> recent = store_->Recent(kLookBack);
    const int64_t newest = recent.empty() ? 0 : recent.back()->id;
    // The first look at a session judges the polls after it: what was
    // recorded before the program started was judged then.
    if (last_event_id_ < 0 || newest < last_event_id_) last_event_id_ = newest;
    std::vector<storage::Event> events;
    storage::EventDecoder decoder;
    for (const storage::StoredEventPtr& stored : recent) {
      if (stored->id <= last_event_id_) continue;
      storage::Event event;
      if (decoder.DecodeCopy(stored->json, &event)) events.push_back(std::move(event));
    }
    last_event_id_ = newest;
    if (!events.empty()) watch_.ObservePoll(current->Type, events);
  }

  if (checks) {
    std::optional<verification::ScheduleState> schedule;
    if (current) {
      const verification::SessionRef ref{.id = current->ID,
                                         .type = current->Type,
                                         .ip = current->IP,
                                         .connected_at = current->ConnectedAt,
                                         .check_file = verification::CheckFilePath(sessions_->FilePath(*current))};
      if (Result<verification::CheckLog> log = checks_.Read(ref)) {
        schedule = verification::ComputeSchedule(log->records, current->ConnectedAt, checks_.Now());
      }
    }
    watch_.ObserveChecks(schedule);
  }
  book_.Tick();
}

void AlarmRoutes::Register(Router& router, const std::shared_ptr<AlarmRoutes>& routes) {
  auto route = [routes](void (AlarmRoutes::*fn)(ResponseWriter&, Request&)) {
    return [routes, fn](ResponseWriter& w, Request& r) { (routes.get()->*fn)(w, r); };
  };
  router.Handle("GET /api/alarms", route(&AlarmRoutes::handleAlarms));
  router.Handle("GET /api/alarms/rules", route(&AlarmRoutes::handleRules));
  router.Handle("POST /api/alarms/rules",
                RequireLocalHost(route(&AlarmRoutes::handleChangeRules), ErrorForm::kText));
  router.Handle("POST /api/alarms/{id}/acknowledge",
                RequireLocalHost(route(&AlarmRoutes::handleAcknowledge), ErrorForm::kText));
}

void AlarmRoutes::AppendStatus(JsonWriter& json) const {
  json.Key("active_alarms");
  json.Int(book_.ActiveCount());
}

void AlarmRoutes::handleAlarms(ResponseWriter& w, Request&) {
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
  for (const alarms::Alarm& a : book_.All()) {
    if (a.active()) continue;
    if (listed++ == kEndedListed) break;
    alarms::WriteAlarm(json, a);
  }
  json.EndArray();
  json.Key("notifications");
  channels_.WriteState(json);
  json.EndObject();
  writeJSON(w, 200, body);
}

void AlarmRoutes::handleAcknowledge(ResponseWriter& w, Request& r) {
  const std::string id_text = r.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id <= 0) {
    WriteTextError(w, 404, "alarm not found");
    return;
  }
  Result<std::string> by = alarms::ParseAcknowledgement(r.body());
  if (!by) {
    WriteTextError(w, 400, by.error().message());
    return;
  }
  auto acked = book_.Acknowledge(id, *by);
  if (!acked) {
    if (acked.error() == alarms::AckFailure::kUnknown) {
      WriteTextError(w, 404, "alarm not found");
    } else {
      WriteTextError(w, 409, "alarm already acknowledged");
    }
    return;
  }
  log::Info("alarm acknowledged", {{"alarm", acked->id}, {"by", acked->acknowledged_by}});
  std::string body;
  JsonWriter json(&body);
  alarms::WriteAlarm(json, *acked);
  writeJSON(w, 200, body);
}

void AlarmRoutes::handleRules(ResponseWriter& w, Request&) { writeRules(w, 200); }

void AlarmRoutes::handleChangeRules(ResponseWriter& w, Request& r) {
  std::lock_guard lock(change_mu_);
  Result<alarms::RuleChange> change = alarms::ParseRuleChange(r.body(), rules_.Rules());
  if (!change) {
    WriteTextError(w, 400, change.error().message());
    return;
  }
  if (Status saved = rules_.Apply(*change); !saved) {
    log::Error("save alarm rules", {{"error", saved.error()}});
    WriteTextError(w, 500, "failed to " + saved.error().message());
    return;
  }
  book_.SetRules(change->rules);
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
