// DashboardRoutes are the dashboard's own read-only routes, beside the API's
// fixed ones (whose answers they leave untouched):
//   GET /api/series                        chart series of the ring (open session)
//   GET /api/devices/{id}/series           chart series of a closed session's file
//   GET /api/export/columns                the open session's "columns" CSV
//   GET /api/devices/{id}/export/columns   a closed session's
//                                          (?rows=poll: one row per poll)
//   GET /api/export/xlsx                   the open session's workbook
//   GET /api/devices/{id}/export/xlsx      a closed session's
//   GET /api/report                        the open session's report figures (JSON)
//   GET /api/devices/{id}/report           a closed session's
// Failures are text errors: 404 "no active device" (no session open),
// "device not found" (no such closed session), "no data to export" (the
// event file cannot be opened).
//
// The CSV and the report read the event file in one streaming pass: memory
// does not grow with the session. The series of the open session come from
// the store's ring.
//
// Thread-safety: the routes run concurrently; the session owner and the
// store lock for themselves.

#ifndef LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_

#include <memory>
#include <optional>
#include <string>

#include "internal/handlers/http.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::handlers {

class DashboardRoutes {
 public:
  // `store` and `session_owner` are shared, not owned; they outlive the
  // routes.
  DashboardRoutes(storage::Store* store, const collector::SessionOwner* session_owner);

  // Attaches the eight routes; they keep `routes` alive.
  static void Register(Router& router, const std::shared_ptr<DashboardRoutes>& routes);

  void handleSeries(ResponseWriter& w, Request& r);
  void handleDeviceSeries(ResponseWriter& w, Request& r);
  void handleExportColumns(ResponseWriter& w, Request& r);
  void handleDeviceExportColumns(ResponseWriter& w, Request& r);
  void handleExportXlsx(ResponseWriter& w, Request& r);
  void handleDeviceExportXlsx(ResponseWriter& w, Request& r);
  void handleReport(ResponseWriter& w, Request& r);
  void handleDeviceReport(ResponseWriter& w, Request& r);

 private:
  storage::Store* const store_;
  const collector::SessionOwner* const sessions_;
};

// The columns download of the event file at `path` for session `record`:
// one row per event, or per poll when the request asks "rows=poll".
void ExportColumns(ResponseWriter& w, Request& r, const std::string& path, const sessions::DeviceRecord& record);
// The workbook download of the event file at `path` for session `record`.
void ExportWorkbook(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record);
// The report of the event file at `path` for session `record`.
void WriteReport(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_
