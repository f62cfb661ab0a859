/*
 * Registers the dashboard's session routes, each in two forms: a path for the open session and a
 * /api/devices/{id} path for a closed one. The resolver turns the request into a ResolvedSession
 * before a member handler runs, and a request it yields no session for reaches no handler. The
 * series and report handlers read the session's event file under a SessionRead turn that can
 * refuse when reads are busy and stops when the client is gone; the columns and workbook downloads
 * go through WriteDownload and WriteMadeDownload. With no session owner the state directory is
 * empty, so run starts, site names and site saving are left out or refused.
 */
#include "internal/handlers/dashboard_routes.h"

#include "internal/base/log.h"
#include "internal/base/json_writer.h"
#include "internal/handlers/alarms_report_hook.h"
#include "internal/handlers/checks_report_hook.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/gzip_body.h"
#include "internal/handlers/http.h"
#include "internal/handlers/poll_columns_csv.h"
#include "internal/handlers/series.h"
#include "internal/handlers/session_read.h"
#include "internal/handlers/session_workbook.h"
#include "internal/handlers/session_report.h"
#include "internal/handlers/host_check.h"
#include "internal/handlers/site_name.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "internal/collector/session_owner.h"
#include "internal/sessions/run_log.h"

namespace linetally::handlers {
namespace {

// Copies the record fields the report needs into a ReportSession.
ReportSession sessionOf(const sessions::DeviceRecord& record) {
  return ReportSession{record.ID, record.IP, record.Type, record.ConnectedAt, record.DisconnectedAt};
}

// The "columns" download as a download format.
class ColumnsDownload : public DownloadEncoder {
 public:
  explicit ColumnsDownload(std::string type) : csv_(std::move(type)) {}
  // The byte order mark and header are written once, in Open; each event then adds one record, and
  // Close adds nothing.
  void Open(std::string* out) override {
    out->append(kUtf8Bom);
    csv_.AppendHeader(out);
  }
  void Append(std::string* out, const storage::EventLineView& event) override { csv_.AppendRecord(out, event); }
  void Close(std::string*) override {}

 private:
  ColumnsCsv csv_;
};

}  // namespace

DashboardRoutes::DashboardRoutes(storage::Store* store,
                                 const collector::SessionOwner* session_owner)
    : store_(store),
      resolver_(store, session_owner),
      state_dir_(session_owner != nullptr ? session_owner->state_dir() : std::string()) {}

void DashboardRoutes::Register(Router& router, const std::shared_ptr<DashboardRoutes>& routes) {
  constexpr SessionScope kOpen = SessionScope::kOpen;
  constexpr SessionScope kClosed = SessionScope::kClosed;
  registerRoute(router, routes, kOpen, "GET /api/series", &DashboardRoutes::writeSeries);
  registerRoute(router, routes, kClosed, "GET /api/devices/{id}/series",
                &DashboardRoutes::writeSeries);
  registerRoute(router, routes, kOpen, "GET /api/export/columns", &DashboardRoutes::writeColumns);
  registerRoute(router, routes, kClosed, "GET /api/devices/{id}/export/columns",
                &DashboardRoutes::writeColumns);
  registerRoute(router, routes, kOpen, "GET /api/export/xlsx", &DashboardRoutes::writeWorkbook);
  registerRoute(router, routes, kClosed, "GET /api/devices/{id}/export/xlsx",
                &DashboardRoutes::writeWorkbook);
  registerRoute(router, routes, kOpen, "GET /api/report", &DashboardRoutes::writeReport);
  registerRoute(router, routes, kClosed, "GET /api/devices/{id}/report",
                &DashboardRoutes::writeReport);
  router.Handle(
      "POST /api/report/site",
      RequireLocalHost([routes](ResponseWriter& w, Request& r) { routes->saveSite(w, r); },
                       ErrorForm::kText),
      ErrorForm::kText);
}

// Each handler holds the shared_ptr, so the DashboardRoutes lives as long as any route registered
// for it; `answer` is a member pointer called on it.
void DashboardRoutes::registerRoute(Router& router, const std::shared_ptr<DashboardRoutes>& routes,
                                    SessionScope scope, std::string_view pattern, Answer answer) {
  router.Handle(pattern, [routes, scope, answer](ResponseWriter& w, Request& r) {
    if (std::optional<ResolvedSession> session = routes->resolver_.Resolve(scope, w, r)) {
      ((*routes).*answer)(w, r, *session);
    }
  });
}

void DashboardRoutes::writeSeries(ResponseWriter& w, Request& r, const ResolvedSession& session) {
  // A kComputed read turn; one that is not admitted is refused with kReadsBusyText before any file
  // is opened.
  SessionRead turn(w, ReadKind::kComputed);
  if (!turn.admitted()) return turn.RefuseBusy(kReadsBusyText);
  SeriesBuilder series(session.record.Type);
  // The whole session, open or closed, from its file, line by line; a line
  // whose event the series does not want is passed over unread.
  if (auto reader = storage::EventFileReader::Open(session.path)) {
    std::string_view line;
    int64_t offset = 0;
    for (;;) {
      // A read error ends the loop like end of file, so the series holds the lines read up to it.
      Result<bool> more = (*reader)->NextLine(&line, &offset);
      if (!more || !*more) break;
      if (turn.Abandoned()) return;  // nobody waits for the answer
      series.AddLine(line);
    }
  } else if (!IsNotFound(reader.error())) {
    WriteTextError(w, 404, "no data to export");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  // The series is streamed in blocks sent through the read turn.
  BodyStream body(w, r, [&turn](std::string* block) { return turn.Send(block); });
  series.Finish([&body](std::string_view piece) { body.Write(piece); });
  // The status is already sent by now, so a failed write can only be logged.
  if (Status sent = body.Close(); !sent)
    log::Warn("failed to write series", {{"error", sent.error()}});
}

void DashboardRoutes::writeColumns(ResponseWriter& w, Request& r, const ResolvedSession& session) {
  const sessions::DeviceRecord& record = session.record;
  std::string name = ColumnsFileName(record.Type, record.IP, record.ConnectedAt);
  // rows=poll switches to PollColumnsCsv and inserts "-polls" before ".csv", e.g.
  // "...-columns.csv" becomes "...-columns-polls.csv".
  if (r.Query("rows") == "poll") {
    PollColumnsCsv encoder(record.Type);
    name.insert(name.size() - std::string_view(".csv").size(), "-polls");
    WriteDownload(w, session.path, "text/csv; charset=utf-8", name, encoder);
    return;
  }
  ColumnsDownload encoder(record.Type);
  WriteDownload(w, session.path, "text/csv; charset=utf-8", name, encoder);
}

void DashboardRoutes::writeWorkbook(ResponseWriter& w, Request&, const ResolvedSession& session) {
  WriteMadeDownload(
      w, session.path, kWorkbookContentType, WorkbookFileName(session.record),
      [&](storage::EventFileReader& events, const std::string& folder, const std::string& file) {
        return WriteSessionWorkbook(events, session.path, session.record, folder, file);
      });
}

void DashboardRoutes::writeReport(ResponseWriter& w, Request&, const ResolvedSession& session) {
  SessionRead turn(w, ReadKind::kComputed);
  if (!turn.admitted()) return turn.RefuseBusy(kReadsBusyText);
  ReportBuilder report(sessionOf(session.record));
  if (!state_dir_.empty()) {
    const sessions::DeviceRecord& record = session.record;
    // The registry keeps whole seconds: a start in the last second counts.
    const Time to =
        record.DisconnectedAt ? Time{record.DisconnectedAt->seconds + 1, 0} : Time::Now();
    Result<sessions::RunStarts> runs =
        sessions::RunStartsBetween(state_dir_, record.ConnectedAt, to);
    // A run log that cannot be read is only logged; the report is built without run starts.
    if (runs) {
      report.SetRunStarts(std::move(*runs));
    } else {
      log::Warn("read run log", {{"error", runs.error()}});
    }
  }
  std::unique_ptr<verification::ChecksReport> checks =
      NewChecksReport(session.record, session.path);
  auto reader = storage::EventFileReader::Open(session.path);
  if (reader) {
    storage::EventLineView event;
    for (;;) {
      Result<bool> more = (*reader)->NextView(&event);
      if (!more || !*more) break;
      if (turn.Abandoned()) return;  // nobody waits for the answer
      // An event whose timestamp does not parse as RFC 3339 is left out of both the report and the
      // checks.
      if (std::optional<Time> timestamp = ParseRFC3339(event.Timestamp)) {
        report.Add(event, *timestamp);
        checks->Add(event, *timestamp);
      }
    }
  } else if (!IsNotFound(reader.error())) {
    WriteTextError(w, 404, "no data to export");
    return;
  }
  if (!state_dir_.empty()) report.SetSite(ReadSiteName(state_dir_));
  w.SetHeader("Cache-Control", "no-store");
  // The report JSON gets the checks result and then the alarms added before it is written.
  writeJSON(w, 200,
            WithAlarms(WithChecks(report.Finish(), checks.get()), session.record, session.path));
}

void DashboardRoutes::saveSite(ResponseWriter& w, Request& r) {
  if (state_dir_.empty())
    return WriteTextError(w, 503, "no state directory to keep the site name in");
  // A body larger than four times kMaxSiteNameBytes is refused before validation looks at it.
  if (r.body().size() > kMaxSiteNameBytes * 4)
    return WriteTextError(w, 400, "site name is too long");
  Result<std::string> name = ValidSiteName(r.body());
  if (!name) return WriteTextError(w, 400, name.error().message());
  if (Status saved = SaveSiteName(state_dir_, *name); !saved) {
    log::Error("save site name", {{"error", saved.error()}});
    return WriteTextError(w, 500, "could not save the site name: " + saved.error().message());
  }
  // Answers with the validated name as saved, as {"site": ...}.
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("site");
  json.String(*name);
  json.EndObject();
  writeJSON(w, 200, body);
}

}  // namespace linetally::handlers
