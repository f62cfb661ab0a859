/*
 * Serves a device session's verification checks. Operators record checks and interval changes on
 * the open session, and the record is read back as JSON or CSV for open and closed sessions. A
 * recorded check carries the device's latest reading from the store's recent events. Reading the
 * record back pairs each check with the device's first reading after it, taken from the store's
 * ring or from the event file, and turns the two readings into evidence text. book_ validates and
 * keeps the records, and the schedule and holds are computed from them. An optional mirror thread
 * publishes the open session's state every kStatePeriod, and each recorded check is also mirrored,
 * followed by a fresh state.
 */
#include "internal/handlers/checks_routes.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/thread_entry.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/host_check.h"
#include "internal/handlers/session_read.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "internal/verification/check_input.h"
#include "internal/verification/device_kind.h"
#include "internal/verification/evidence.h"
#include "internal/verification/hold_json.h"
#include "internal/verification/schedule.h"

namespace linetally::handlers {
namespace {

using verification::CheckKind;
using verification::CheckLog;
using verification::CheckRecord;
using verification::DeviceReading;
using verification::RecordKind;

// Events looked back through for the device's reading when a check is
// recorded: a dozen polls of the checkweigher's five answers.
constexpr int kEvidenceLookback = 64;

// What the device itself counted around a check, in words.
struct Evidence {
  std::optional<int64_t> rejects;  // rejects counted between the two polls
  // The sentence shown beside the check; every path sets it.
  std::string text;
};

// A test-weight check uses one reading, before if there is one, else after. Every other kind needs
// both readings and compares their reject counters: 40 before and 43 after gives rejects 3 and
// "device counted 3 rejects between ..."; 43 then 5 reads as a counter reset, with no count.
Evidence describeEvidence(CheckKind kind, const std::optional<DeviceReading>& before,
                          const std::optional<DeviceReading>& after) {
  Evidence e;
  if (kind == CheckKind::kTestWeight) {
    const std::optional<DeviceReading>& at = before ? before : after;
    // A reading with neither a mean weight nor a nominal counts as no reading.
    if (!at || (at->mean_weight.empty() && at->nominal.empty())) {
      e.text = "no reading from the device at the time";
      return e;
    }
    e.text = "device mean weight " +
             (at->mean_weight.empty() ? std::string("not reported") : at->mean_weight + " g") +
             ", nominal " +
             (at->nominal.empty() ? std::string("not reported") : at->nominal + " g") + " at " +
             verification::LocalClockSeconds(at->poll_time);
    return e;
  }
  // When the before reading is missing, that is what the text says, even if after is missing too.
  if (!before || !after) {
    e.text = !before ? "no poll of the device before the check"
                     : "no poll of the device after the check yet";
    return e;
  }
  // Counter text that does not parse leaves rejects empty and gives the "not reported" text.
  std::optional<int64_t> from = verification::CounterValue(before->reject_count);
  std::optional<int64_t> to = verification::CounterValue(after->reject_count);
  const std::string between = " between " + verification::LocalClockSeconds(before->poll_time) +
                              " and " + verification::LocalClockSeconds(after->poll_time);
  if (!from || !to) {
    e.text = "the device's reject count was not reported" + between;
  } else if (*to < *from) {
    e.text = "the device's reject counter was reset" + between;
  } else {
    e.rejects = *to - *from;
    e.text = "device counted " + std::to_string(*e.rejects) +
             (*e.rejects == 1 ? " reject" : " rejects") + between;
  }
  return e;
}

// "ferrous 2.5 mm detected; stainless 3 mm NOT detected", "test weight
// 500 g, shown 500.2 g (tolerance 0.2 g)", "interval 30 minutes".
std::string tested(const CheckRecord& r) {
  // An interval record gives only its minutes. A check record joins its pieces, test weight and
  // routine with "; ", each part appearing only when it was recorded.
  if (r.kind == RecordKind::kInterval)
    return "interval " + std::to_string(r.interval_minutes) + " minutes";
  std::string out;
  for (const verification::TestPiece& piece : r.pieces) {
    if (!out.empty()) out += "; ";
    // The piece code non_ferrous is shown hyphenated; other codes are shown as stored.
    out += piece.piece == "non_ferrous" ? "non-ferrous" : piece.piece;
    out += ' ';
    verification::AppendShortDouble(&out, piece.size_mm);
    out += piece.detected ? " mm detected" : " mm NOT detected";
  }
  if (r.test_weight_g) {
    if (!out.empty()) out += "; ";
    out += "test weight ";
    verification::AppendShortDouble(&out, *r.test_weight_g);
    out += " g, shown ";
    // A missing shown weight or tolerance prints as 0.
    verification::AppendShortDouble(&out, r.shown_weight_g.value_or(0));
    out += " g (tolerance ";
    verification::AppendShortDouble(&out, r.tolerance_g.value_or(0));
    out += " g)";
  }
  if (!r.routine.empty()) {
    if (!out.empty()) out += "; ";
    out += "check routine " + r.routine;
  }
  return out;
}

// A text a spreadsheet would take for a formula gets a leading apostrophe.
std::string spreadsheetText(std::string_view s) {
  // Only the first character counts: "=SUM(A1)" becomes "'=SUM(A1)", while "a=b" is left
  // unchanged. The CSV uses this for who, note and reason.
  if (!s.empty() &&
      (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

// The same instant in local time. The offset is taken for that very second, so checks on either
// side of a clock change each get their own offset.
std::string localRfC3339(const Time& t) {
  Time local = t;
  local.offset_seconds = platform::LocalUtcOffset(t.seconds);
  return FormatRFC3339(local);
}

}  // namespace

// resolver_ finds the session for the GET routes from the store and the owner; book_ reads and
// appends the check records.
ChecksRoutes::ChecksRoutes(storage::Store* store, const collector::SessionOwner* session_owner,
                           Clock* clock)
    : store_(store),
      sessions_(session_owner),
      resolver_(store, session_owner),
      clock_(clock),
      book_(clock) {}

// Joins the mirror thread before any member goes away.
ChecksRoutes::~ChecksRoutes() { StopMirror(); }

// The thread is joined before mirror_ is cleared, so its last mirrorState has finished and nothing
// is sent after this returns.
void ChecksRoutes::StopMirror() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::lock_guard lock(mirror_mu_);
  mirror_ = Mirror{};
}

void ChecksRoutes::StartMirror(Mirror mirror) {
  {
    std::lock_guard lock(mirror_mu_);
    mirror_ = std::move(mirror);
  }
  // Assigning to watcher_ stops and joins any thread already there, as jthread's move assignment
  // does.
  watcher_ = std::jthread([this](std::stop_token stop) {
    RunGuarded("checks mirror", [this, &stop] {
      while (!stop.stop_requested()) {
        mirrorState();
        // Publishes once at once, then every kStatePeriod; SleepUntil returning true means a stop
        // was asked for.
        if (clock_->SleepUntil(clock_->DeadlineAfter(kStatePeriod), stop)) return;
      }
    });
  });
}

// The state is built outside mirror_mu_ and sent under it; the first check only skips the work
// when no mirror is set.
void ChecksRoutes::mirrorState() {
  {
    std::lock_guard lock(mirror_mu_);
    if (!mirror_.state) return;
  }
  std::optional<sessions::DeviceRecord> current = sessions_->Current();
  std::string state;
  if (current) {
    JsonWriter json(&state);
    json.BeginObject();
    json.Key("session");
    json.String(current->ID);
    json.Key("open");
    json.Bool(true);
    Result<CheckLog> log = book_.Read(sessionOf(*current));
    // An unreadable record is scheduled as if it were empty, and its error goes into record_error.
    verification::ScheduleState schedule = verification::ComputeSchedule(
        log ? log->records : std::vector<CheckRecord>{}, current->ConnectedAt, book_.Now());
    json.Key("due_at");
    json.String(FormatRFC3339(schedule.due_at));
    json.Key("overdue");
    json.String(verification::OverdueName(schedule.overdue));
    json.Key("interval_minutes");
    json.Int(schedule.interval_minutes);
    json.Key("hold");
    if (schedule.hold) {
      json.String(schedule.hold->message);
    } else {
      json.Null();
    }
    json.Key("record_error");
    if (!log) {
      json.String(log.error().message());
    } else if (!log->integrity.intact()) {
      json.String(log->integrity.Text());
    } else {
      json.Null();
    }
    json.EndObject();
  }
  std::lock_guard lock(mirror_mu_);
  // Checked again under the lock, because StopMirror may have cleared the mirror in the meantime.
  if (!mirror_.state) return;
  const std::string session = current ? current->ID : std::string();
  // When the open session has changed (closed or replaced), the old one is sent
  // {"session","open":false} at its last address, and the remembered state is cleared so the new
  // session's state is sent in full.
  if (!mirrored_session_.empty() && mirrored_session_ != session) {
    std::string closed;
    JsonWriter json(&closed);
    json.BeginObject();
    json.Key("session");
    json.String(mirrored_session_);
    json.Key("open");
    json.Bool(false);
    json.EndObject();
    mirror_.state(mirrored_ip_, closed);
    mirrored_state_.clear();
  }
  mirrored_session_ = session;
  // A state that has not changed is not sent again, so the periodic loop publishes only changes.
  if (!current || state == mirrored_state_) return;
  mirrored_state_ = state;
  mirrored_ip_ = current->IP;
  mirror_.state(current->IP, state);
}

// Each handler holds a shared_ptr to the routes. The two POSTs require the local Host check.
void ChecksRoutes::Register(Router& router, const std::shared_ptr<ChecksRoutes>& routes) {
  auto route = [routes](void (ChecksRoutes::*fn)(ResponseWriter&, Request&)) {
    return [routes, fn](ResponseWriter& w, Request& r) { ((*routes).*fn)(w, r); };
  };
  router.Handle("POST /api/checks",
                RequireLocalHost(route(&ChecksRoutes::HandleRecordCheck), ErrorForm::kText));
  router.Handle("POST /api/checks/interval",
                RequireLocalHost(route(&ChecksRoutes::HandleSetInterval), ErrorForm::kText));
  // The two routes of each open/closed pair find their session alike.
  auto read = [routes](SessionScope scope,
                       void (ChecksRoutes::*fn)(ResponseWriter&, const ResolvedSession&)) {
    return [routes, scope, fn](ResponseWriter& w, Request& r) {
      // Resolve writes its own error answer when it finds no session, so nothing more is written
      // in that case.
      if (std::optional<ResolvedSession> session = routes->resolver_.Resolve(scope, w, r))
        ((*routes).*fn)(w, *session);
    };
  };
  router.Handle("GET /api/checks", read(SessionScope::kOpen, &ChecksRoutes::writeChecks));
  router.Handle("GET /api/devices/{id}/checks",
                read(SessionScope::kClosed, &ChecksRoutes::writeChecks));
  router.Handle("GET /api/export/checks", read(SessionScope::kOpen, &ChecksRoutes::writeChecksCSV));
  router.Handle("GET /api/devices/{id}/export/checks",
                read(SessionScope::kClosed, &ChecksRoutes::writeChecksCSV));
}

// The check file sits beside the session's event file.
verification::SessionRef ChecksRoutes::sessionOf(const sessions::DeviceRecord& record) const {
  return verification::SessionRef{
      .id = record.ID,
      .type = record.Type,
      .ip = record.IP,
      .connected_at = record.ConnectedAt,
      .check_file = verification::CheckFilePath(sessions_->FilePath(record))};
}

// Adds nothing without an open session. An unreadable record adds only check_record_error; a
// readable one adds the schedule keys, plus check_hold and check_record_error when they apply.
void ChecksRoutes::AppendStatus(JsonWriter& json,
                                const std::optional<sessions::DeviceRecord>& current) const {
  if (!current) return;
  Result<CheckLog> log = book_.Read(sessionOf(*current));
  if (!log) {
    json.Key("check_record_error");
    json.String(log.error().message());
    return;
  }
  verification::ScheduleState schedule =
      verification::ComputeSchedule(log->records, current->ConnectedAt, book_.Now());
  json.Key("check_due_at");
  json.String(FormatRFC3339(schedule.due_at));
  json.Key("check_overdue");
  json.String(verification::OverdueName(schedule.overdue));
  json.Key("check_interval_minutes");
  json.Int(schedule.interval_minutes);
  if (schedule.hold) {
    json.Key("check_hold");
    json.String(schedule.hold->message);
  }
  if (!log->integrity.intact()) {
    json.Key("check_record_error");
    json.String(log->integrity.Text());
  }
}

// Reads every known session's record, closed and open, and warns about each one that is unreadable
// or broken; it changes nothing.
void ChecksRoutes::LogIntegrity() const {
  sessions::State registry = sessions_->Snapshot();
  std::vector<sessions::DeviceRecord> all = std::move(registry.DeviceHistory);
  if (registry.CurrentDevice) all.push_back(std::move(*registry.CurrentDevice));
  for (const sessions::DeviceRecord& session : all) {
    Result<CheckLog> log = book_.Read(sessionOf(session));
    if (!log) {
      log::Warn("read check record", {{"error", log.error()}, {"device_id", session.ID}});
    } else if (!log->integrity.intact()) {
      log::Warn("check record broken",
                {{"error", log->integrity.Text()}, {"device_id", session.ID}});
    }
  }
}

// Records go only to the open session. A named session that is not the open one gets 409, worded
// as closed when the owner knows it as closed; an empty name means whichever session is open; with
// no open session the answer is 409.
std::optional<sessions::DeviceRecord> ChecksRoutes::openSessionFor(ResponseWriter& w,
                                                                   const std::string& named) const {
  std::optional<sessions::DeviceRecord> current = sessions_->Current();
  if (!named.empty() && (!current || current->ID != named)) {
    if (sessions_->Closed(named)) {
      WriteTextError(w, 409, "session " + named + " is closed");
    } else {
      WriteTextError(w, 409, "session " + named + " is not the open session");
    }
    return std::nullopt;
  }
  if (!current) {
    WriteTextError(w, 409, "no device is connected");
    return std::nullopt;
  }
  return current;
}

void ChecksRoutes::appendRecord(ResponseWriter& w, const sessions::DeviceRecord& session,
                                CheckRecord record) {
  // The book numbers and writes the record; on success written holds the stored record.
  auto written = book_.Append(sessionOf(session), std::move(record));
  if (!written) {
    // A record the book does not know gets 400 and a full book 409; read or write failures are
    // logged and answered 500.
    switch (written.error().failure) {
      case verification::BookFailure::kUnknownRecord:
        WriteTextError(w, 400, written.error().text);
        return;
      case verification::BookFailure::kFull:
        WriteTextError(w, 409, written.error().text);
        return;
      case verification::BookFailure::kUnreadable:
      case verification::BookFailure::kWriteFailed:
        log::Error("record check", {{"error", written.error().text}, {"device_id", session.ID}});
        WriteTextError(w, 500, "failed to record check: " + written.error().text);
        return;
    }
  }
  std::string body;
  verification::AppendRecordJSON(&body, *written);
  {
    // The record goes to the mirror before the refreshed state.
    std::lock_guard lock(mirror_mu_);
    if (mirror_.record) mirror_.record(session.IP, body);
  }
  // mirrorState takes mirror_mu_ itself, so it runs only after the lock above has been released.
  mirrorState();
  writeJSON(w, 200, body);
}

// Refusals come in order: the body is decoded (400), the open session is found (409), the device
// kind is known (409), the check is validated (400); then the device's facts are attached and the
// record is appended.
void ChecksRoutes::HandleRecordCheck(ResponseWriter& w, Request& r) {
  Result<verification::CheckInput> input = verification::DecodeCheckInput(r.body());
  if (!input) {
    WriteTextError(w, 400, input.error().message());
    return;
  }
  std::optional<sessions::DeviceRecord> session = openSessionFor(w, input->session);
  if (!session) return;
  std::optional<CheckKind> kind = verification::CheckKindFor(session->Type);
  if (!kind) {
    WriteTextError(w, 409, "no checks are known for device type \"" + session->Type + "\"");
    return;
  }
  Result<CheckRecord> record = verification::ValidateCheck(*input, *kind);
  if (!record) {
    WriteTextError(w, 400, record.error().message());
    return;
  }
  // Type and IP come from the session, never from the request.
  record->device_type = session->Type;
  record->device_ip = session->IP;
  // The device's figures from the last poll before the check.
  verification::ReadingTracker tracker(session->Type);
  for (const storage::StoredEventPtr& event : store_->Recent(kEvidenceLookback))
    tracker.AddEncoded(event->json);
  // The latest reading the tracker found for this device type among the recent events; it may be
  // none.
  record->device = tracker.latest();
  appendRecord(w, *session, std::move(*record));
}

// Interval changes need no device kind; they are validated and then appended the same way as
// checks.
void ChecksRoutes::HandleSetInterval(ResponseWriter& w, Request& r) {
  Result<verification::IntervalInput> input = verification::DecodeIntervalInput(r.body());
  if (!input) {
    WriteTextError(w, 400, input.error().message());
    return;
  }
  std::optional<sessions::DeviceRecord> session = openSessionFor(w, input->session);
  if (!session) return;
  Result<CheckRecord> record = verification::ValidateInterval(*input);
  if (!record) {
    WriteTextError(w, 400, record.error().message());
    return;
  }
  appendRecord(w, *session, std::move(*record));
}

namespace {

// Each check's first reading after it: from the store's ring while the
// session is open and the ring reaches back to the first check, else from
// the session's event file. Stops early when nobody waits for the answer.
std::vector<std::optional<DeviceReading>> readingsAfter(std::string_view type_code,
                                                        const std::vector<CheckRecord>& records,
                                                        storage::Store* store,
                                                        const ResolvedSession& session,
                                                        SessionRead& turn) {
  std::vector<Time> times;
  for (const CheckRecord& r : records) times.push_back(r.time);
  verification::EvidenceFinder finder(type_code, times);
  // With no records there is nothing to read.
  if (times.empty()) return finder.after();
  if (session.scope == SessionScope::kOpen) {
    std::vector<storage::StoredEventPtr> ring = store->Recent(0);
    if (!ring.empty()) {
      std::optional<Time> first =
          ParseRFC3339(storage::ViewEncodedLine(ring.front()->json).Timestamp);
      // The ring is used only when its oldest event is not after the first check. A first check at
      // 10:05 with a ring starting at 10:00 uses the ring; a ring starting at 10:10 falls back to
      // the event file.
      if (first && !verification::TimeBefore(times.front(), *first)) {
        for (const storage::StoredEventPtr& event : ring) finder.AddEncoded(event->json);
        return finder.after();
      }
    }
  }
  // Every event line of the file goes to the finder. Lines whose timestamp does not parse are
  // skipped, and the walk stops once the client is gone.
  Status read = storage::ForEachLastView(
      session.path, 0, [&finder, &turn](const storage::EventLineView& event) {
        if (turn.Abandoned()) return false;
        if (std::optional<Time> at = ParseRFC3339(event.Timestamp)) finder.Add(event, *at);
        return true;
      });
  // A missing event file gets no warning; the finder returns whatever it has.
  if (!read && !IsNotFound(read.error()))
    log::Warn("read events for check evidence", {{"error", read.error()}});
  return finder.after();
}

// A session's check record with the device's first reading after each
// check (none when the device type has no checks' evidence).
struct ChecksWithReadings {
  CheckLog log;
  std::optional<CheckKind> kind;
  std::vector<std::optional<DeviceReading>> after;
};

// Adds the readings to the record `log` as read for an answer under `turn`.
// Nothing when the record could not be read (the 500 is written here) or
// nobody waits for the answer any more.
std::optional<ChecksWithReadings> withReadings(Result<CheckLog> log, storage::Store* store,
                                               ResponseWriter& w, const ResolvedSession& resolved,
                                               SessionRead& turn) {
  // A read failure is logged and answered 500 here, so the caller only has to return.
  const sessions::DeviceRecord& session = resolved.record;
  if (!log) {
    log::Warn("read check record", {{"error", log.error()}, {"device_id", session.ID}});
    WriteTextError(w, 500, "failed to read checks: " + log.error().message());
    return std::nullopt;
  }
  ChecksWithReadings read{std::move(*log), verification::CheckKindFor(session.Type), {}};
  // Readings are looked up only for device types that have checks; otherwise after stays empty and
  // is never indexed.
  if (read.kind) read.after = readingsAfter(session.Type, read.log.records, store, resolved, turn);
  // An abandoned read gets no answer at all; the caller returns without writing.
  if (turn.Abandoned()) return std::nullopt;
  return read;
}

void writeTimeOrNull(JsonWriter& json, const std::optional<Time>& t) {
  if (t) {
    json.String(FormatRFC3339(*t));
  } else {
    json.Null();
  }
}

}  // namespace

void ChecksRoutes::writeChecks(ResponseWriter& w, const ResolvedSession& resolved) {
  const sessions::DeviceRecord& session = resolved.record;
  const bool open = resolved.scope == SessionScope::kOpen;
  SessionRead turn(w, ReadKind::kComputed);
  // SessionRead admits the read; when it is refused, a busy answer is written instead.
  if (!turn.admitted()) return turn.RefuseBusy(kReadsBusyText);
  std::optional<ChecksWithReadings> read =
      withReadings(book_.Read(sessionOf(session)), store_, w, resolved, turn);
  if (!read) return;
  const CheckLog* log = &read->log;
  const std::optional<CheckKind>& kind = read->kind;
  const std::vector<std::optional<DeviceReading>>& after = read->after;

  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("session");
  json.String(session.ID);
  json.Key("type");
  json.String(session.Type);
  json.Key("open");
  json.Bool(open);
  // A closed session's schedule as it stood when the session closed.
  const std::optional<Time> ended = open ? std::nullopt : session.DisconnectedAt;
  verification::ScheduleState schedule =
      verification::ComputeSchedule(log->records, session.ConnectedAt, ended.value_or(book_.Now()));
  json.Key("interval_minutes");
  json.Int(schedule.interval_minutes);
  if (!open) {
    json.Key("ended_at");
    writeTimeOrNull(json, ended);
  }
  if (open || ended) {
    json.Key("due_at");
    json.String(FormatRFC3339(schedule.due_at));
    json.Key("overdue");
    json.String(verification::OverdueName(schedule.overdue));
  }
  if (schedule.hold) {
    json.Key("hold");
    json.BeginObject();
    json.Key("message");
    json.String(schedule.hold->message);
    json.Key("failed_at");
    json.String(FormatRFC3339(schedule.hold->failed_at));
    json.Key("failed_seq");
    json.Int(schedule.hold->failed_seq);
    json.Key("since");
    // A hold without a since is shown from the session's start.
    json.String(FormatRFC3339(schedule.hold->since.value_or(schedule.hold->session_start)));
    json.Key("packs");
    if (schedule.hold->packs) {
      json.Int(*schedule.hold->packs);
    } else {
      json.Null();
    }
    json.EndObject();
  }
  // Every hold window, the packs by the device's accept counter as the
  // checks recorded it.
  std::vector<verification::EffectiveCheck> checks = verification::EffectiveChecks(log->records);
  json.Key("holds");
  json.BeginArray();
  for (const verification::HoldWindow& hold : verification::HoldWindows(checks)) {
    // Packs are counted only when a passing check comes before the failure; otherwise no count is
    // passed on.
    std::optional<int64_t> packs =
        hold.passed_before ? verification::PacksBetween(hold.passed_before->check->device,
                                                        hold.failure->check->device)
                           : std::nullopt;
    verification::WriteHoldWindow(json, hold, session.ConnectedAt, packs);
  }
  json.EndArray();
  json.Key("integrity");
  json.BeginObject();
  json.Key("intact");
  json.Bool(log->integrity.intact());
  json.Key("text");
  json.String(log->integrity.Text());
  json.Key("records");
  json.Int(log->integrity.records);
  json.Key("broken_line");
  json.Int(log->integrity.broken_line);
  json.Key("skipped_lines");
  json.Int(log->integrity.skipped_lines);
  json.EndObject();
  json.Key("records");
  json.BeginArray();
  // Each record is echoed as stored. Check records of a type that has checks also get the tested
  // text, the first reading after, and the evidence.
  for (size_t i = 0; i < log->records.size(); ++i) {
    const CheckRecord& record = log->records[i];
    json.BeginObject();
    json.Key("record");
    std::string line;
    verification::AppendRecordJSON(&line, record);
    json.Raw(line);
    if (record.kind == RecordKind::kCheck && kind) {
      json.Key("tested");
      json.String(tested(record));
      json.Key("device_after");
      WriteDeviceReading(json, after[i]);
      // The evidence pairs the reading stored with the check (before) with the first reading after
      // it.
      Evidence evidence = describeEvidence(*kind, record.device, after[i]);
      json.Key("device_rejects");
      if (evidence.rejects) {
        json.Int(*evidence.rejects);
      } else {
        json.Null();
      }
      json.Key("evidence");
      json.String(evidence.text);
    }
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  // no-store keeps a browser from showing a stale record.
  w.SetHeader("Cache-Control", "no-store");
  writeJSON(w, 200, body);
}

void ChecksRoutes::writeChecksCSV(ResponseWriter& w, const ResolvedSession& resolved) {
  const sessions::DeviceRecord& session = resolved.record;
  SessionRead turn(w, ReadKind::kComputed);
  if (!turn.admitted()) return turn.RefuseBusy(kDownloadsBusyText);
  std::optional<ChecksWithReadings> read =
      withReadings(book_.Read(sessionOf(session)), store_, w, resolved, turn);
  if (!read) return;
  const CheckLog* log = &read->log;
  const std::optional<CheckKind>& kind = read->kind;
  const std::vector<std::optional<DeviceReading>>& after = read->after;

  // UTF-8 with a byte order mark, so that a spreadsheet shows names and
  // notes in any script as they were typed.
  std::string out = "\xEF\xBB\xBF";
  out +=
      "seq,time_local,time_utc,session,device_type,kind,tested,outcome,who,note,corrects,reason,"
      "device_poll_before,reject_count_before,accept_count_before,mean_weight,nominal,"
      "device_poll_after,reject_count_after,device_evidence\n";
  // Every field but the last is followed by a comma; the last one is appended directly and the
  // line ends in '\n'.
  auto field = [&out](std::string_view value) {
    AppendCsvField(&out, value);
    out.push_back(',');
  };
  for (size_t i = 0; i < log->records.size(); ++i) {
    const CheckRecord& r = log->records[i];
    const bool check = r.kind == RecordKind::kCheck;
    field(std::to_string(r.seq));
    field(localRfC3339(r.time));
    field(FormatRFC3339(r.time));
    field(r.session);
    field(r.device_type);
    // The kind column is correction when the record corrects an earlier seq, check for any other
    // check, and interval for interval records.
    field(check ? (r.corrects ? "correction" : "check") : "interval");
    field(tested(r));
    field(check ? (r.passed ? "pass" : "fail") : "");
    field(spreadsheetText(r.who));
    field(spreadsheetText(r.note));
    field(r.corrects ? std::to_string(*r.corrects) : "");
    field(spreadsheetText(r.reason));
    field(r.device ? FormatRFC3339(r.device->poll_time) : "");
    field(r.device ? r.device->reject_count : "");
    field(r.device ? r.device->accept_count : "");
    field(r.device ? r.device->mean_weight : "");
    field(r.device ? r.device->nominal : "");
    // after is indexed only for checks of a type that has checks, where it has one entry per
    // record.
    const bool has_after = check && kind && after[i];
    field(has_after ? FormatRFC3339(after[i]->poll_time) : "");
    field(has_after ? after[i]->reject_count : "");
    AppendCsvField(&out, check && kind ? describeEvidence(*kind, r.device, after[i]).text : "");
    out.push_back('\n');
  }
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", ContentDisposition("tessaline-" + session.ID + "-checks.csv"));
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The headers have already gone out, so a write failure can only be logged.
  if (Status sent = w.Write(out); !sent)
    log::Warn("failed to write download", {{"error", sent.error()}});
}

}  // namespace linetally::handlers
