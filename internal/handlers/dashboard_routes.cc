#include "internal/handlers/dashboard_routes.h"

#include "internal/base/log.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/checks_report_hook.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/gzip_body.h"
#include "internal/handlers/http.h"
#include "internal/handlers/poll_columns_csv.h"
#include "internal/handlers/series.h"
#include "internal/handlers/session_workbook.h"
#include "internal/handlers/session_report.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"

namespace linetally::handlers {
namespace {

ReportSession SessionOf(const sessions::DeviceRecord& record) {
  return ReportSession{record.ID, record.IP, record.Type, record.ConnectedAt, record.DisconnectedAt};
}

// The "columns" download as a download format.
class ColumnsDownload : public DownloadEncoder {
 public:
  explicit ColumnsDownload(std::string type) : csv_(std::move(type)) {}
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

DashboardRoutes::DashboardRoutes(storage::Store* store, const collector::SessionOwner* session_owner)
    : store_(store), sessions_(session_owner) {}

void DashboardRoutes::Register(Router& router, const std::shared_ptr<DashboardRoutes>& routes) {
  auto route = [routes](void (DashboardRoutes::*fn)(ResponseWriter&, Request&)) {
    return [routes, fn](ResponseWriter& w, Request& r) { ((*routes).*fn)(w, r); };
  };
  router.Handle("GET /api/series", route(&DashboardRoutes::handleSeries));
  router.Handle("GET /api/devices/{id}/series", route(&DashboardRoutes::handleDeviceSeries));
  router.Handle("GET /api/export/columns", route(&DashboardRoutes::handleExportColumns));
  router.Handle("GET /api/devices/{id}/export/columns", route(&DashboardRoutes::handleDeviceExportColumns));
  router.Handle("GET /api/export/xlsx", route(&DashboardRoutes::handleExportXlsx));
  router.Handle("GET /api/devices/{id}/export/xlsx", route(&DashboardRoutes::handleDeviceExportXlsx));
  router.Handle("GET /api/report", route(&DashboardRoutes::handleReport));
  router.Handle("GET /api/devices/{id}/report", route(&DashboardRoutes::handleDeviceReport));
}

void DashboardRoutes::handleSeries(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  if (!record) {
    WriteTextError(w, 404, "no active device");
    return;
  }
  SeriesBuilder series(record->Type);
  std::string command;
  for (const storage::StoredEventPtr& stored : store_->Recent(0)) {
    // The ring holds lines the store's encoder wrote: read in place.
    const storage::EventLineView event = storage::ViewEncodedLine(stored->json);
    if (!series.Wants(storage::StringText(event.Command, &command), event.Success)) continue;
    if (std::optional<Time> timestamp = ParseRFC3339(event.Timestamp)) series.Add(event, *timestamp);
  }
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  WriteMaybeCompressed(w, r, series.Finish());
}

void DashboardRoutes::handleDeviceSeries(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, 404, "device not found");
    return;
  }
  SeriesBuilder series(record->Type);
  auto reader = storage::EventFileReader::Open(sessions_->FilePath(*record));
  if (reader) {
    storage::Event event;
    for (;;) {
      Result<bool> more = (*reader)->Next(&event);
      if (!more || !*more) break;
      if (series.Wants(event.Command, event.Success)) series.Add(event);
    }
  } else if (!IsNotFound(reader.error())) {
    WriteTextError(w, 404, "no data to export");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  WriteMaybeCompressed(w, r, series.Finish());
}

void DashboardRoutes::handleExportColumns(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, 404, "no active device to export");
    return;
  }
  ExportColumns(w, r, path, *record);
}

void DashboardRoutes::handleDeviceExportColumns(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, 404, "device not found");
    return;
  }
  ExportColumns(w, r, sessions_->FilePath(*record), *record);
}

void DashboardRoutes::handleExportXlsx(ResponseWriter& w, Request&) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, 404, "no active device to export");
    return;
  }
  ExportWorkbook(w, path, *record);
}

void DashboardRoutes::handleDeviceExportXlsx(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, 404, "device not found");
    return;
  }
  ExportWorkbook(w, sessions_->FilePath(*record), *record);
}

void DashboardRoutes::handleReport(ResponseWriter& w, Request&) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, 404, "no active device");
    return;
  }
  WriteReport(w, path, *record);
}

void DashboardRoutes::handleDeviceReport(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, 404, "device not found");
    return;
  }
  WriteReport(w, sessions_->FilePath(*record), *record);
}

void ExportColumns(ResponseWriter& w, Request& r, const std::string& path, const sessions::DeviceRecord& record) {
  std::string name = ColumnsFileName(record.Type, record.IP, record.ConnectedAt);
  if (r.Query("rows") == "poll") {
    PollColumnsCsv encoder(record.Type);
    name.insert(name.size() - std::string_view(".csv").size(), "-polls");
    WriteDownload(w, path, "text/csv; charset=utf-8", name, encoder);
    return;
  }
  ColumnsDownload encoder(record.Type);
  WriteDownload(w, path, "text/csv; charset=utf-8", name, encoder);
}

void ExportWorkbook(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record) {
  WriteMadeDownload(w, path, kWorkbookContentType, WorkbookFileName(record),
                    [&](storage::EventFileReader& events, const std::string& folder, const std::string& file) {
                      return WriteSessionWorkbook(events, path, record, folder, file);
                    });
}

void WriteReport(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record) {
  ReportBuilder report(SessionOf(record));
  std::unique_ptr<verification::ChecksReport> checks = NewChecksReport(record, path);
  auto reader = storage::EventFileReader::Open(path);
  if (reader) {
    storage::EventLineView event;
    for (;;) {
      Result<bool> more = (*reader)->NextView(&event);
      if (!more || !*more) break;
      if (std::optional<Time> timestamp = ParseRFC3339(event.Timestamp)) {
        report.Add(event, *timestamp);
        checks->Add(event, *timestamp);
      }
    }
  } else if (!IsNotFound(reader.error())) {
    WriteTextError(w, 404, "no data to export");
    return;
  }
  writeJSON(w, 200, WithChecks(report.Finish(), checks.get()));
}

}  // namespace linetally::handlers
