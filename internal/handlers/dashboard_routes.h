// DashboardRoutes are the dashboard's own read-only routes, beside the API's
// fixed ones (whose answers they leave untouched):
//   GET /api/series                        chart series of the open session's file
//   GET /api/devices/{id}/series           chart series of a closed session's file
//   GET /api/export/columns                the open session's "columns" CSV
//   GET /api/devices/{id}/export/columns   a closed session's
//                                          (?rows=poll: one row per poll)
//   GET /api/export/xlsx                   the open session's workbook
//   GET /api/devices/{id}/export/xlsx      a closed session's
//   GET /api/report                        the open session's report figures (JSON)
//   GET /api/devices/{id}/report           a closed session's
// Each open-session route and its closed-session twin resolve their session
// through one SessionResolver and are answered by one function, so the two
// fail alike (see session_resolver.h) and send the same headers; a file that
// cannot be opened for another reason than its absence is 404 "no data to
// export".
//
// Each route reads the whole event file (open or closed) in one streaming
// pass, as a session read (session_read.h: the turns it shares with the
// downloads, the stall rules, the end of the work when the client leaves);
// memory does not grow with the session, with or without gzip.
//
// Thread-safety: the routes run concurrently; the session owner and the
// store lock for themselves.

#ifndef LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_

#include <memory>
#include <string_view>

#include "internal/handlers/http.h"
#include "internal/handlers/session_resolver.h"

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

  // Attaches the eight session routes and the site name route; they keep
  // `routes` alive.
  static void Register(Router& router, const std::shared_ptr<DashboardRoutes>& routes);

 private:
  using Answer = void (DashboardRoutes::*)(ResponseWriter&, Request&, const ResolvedSession&);

  // Attaches `answer` to `pattern`, for sessions of `scope`.
  static void registerRoute(Router& router, const std::shared_ptr<DashboardRoutes>& routes,
                            SessionScope scope, std::string_view pattern, Answer answer);

  void writeSeries(ResponseWriter& w, Request& r, const ResolvedSession& session);
  void writeColumns(ResponseWriter& w, Request& r, const ResolvedSession& session);
  void writeWorkbook(ResponseWriter& w, Request& r, const ResolvedSession& session);
  void writeReport(ResponseWriter& w, Request& r, const ResolvedSession& session);

  // Keeps the site and line name that heads every report (text body).
  void saveSite(ResponseWriter& w, Request& r);

  storage::Store* const store_;
  const SessionResolver resolver_;
  const std::string state_dir_;  // whose run log counts restarts; empty: none
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DASHBOARD_ROUTES_H_
