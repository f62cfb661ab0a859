// ChecksRoutes are the routes of the verification record, beside the API's
// fixed ones (whose answers they leave untouched):
//   POST /api/checks                       record a check of the open session
//   POST /api/checks/interval              change its check interval
//   GET  /api/checks                       the open session's checks, schedule and hold
//   GET  /api/devices/{id}/checks          a closed session's checks
//   GET  /api/export/checks                the open session's checks as CSV
//   GET  /api/devices/{id}/export/checks   a closed session's
// and the status report's keys about checks (AppendStatus).
//
// The GET routes find their session through the SessionResolver, as the
// other open/closed pairs do. The checks' answer carries the interval, the
// next check's due time and overdue state (a closed session's as they stood
// when it closed, with "ended_at"), the hold windows, the record's
// integrity and each record with what the device counted around it; it is
// never cached.
//
// Failures are text errors: 400 with the reason a check was refused, 409
// "no device is connected" or "session <id> is closed" (a page left open
// across a disconnect), the resolver's 404s, 503 when too many session
// reads run at once, 500 "failed to record check: <cause>" when the line
// could not be written: a check is never answered as recorded unless its
// line is in the file.
// The POST routes take the Host check of the other POST routes.
//
// With a mirror (StartMirror), each record written is handed on, and so is
// the open session's check state whenever it changes: after a record, and
// as time passes (a watcher thread looks every kStatePeriod on the clock).
//
// Thread-safety: the routes run concurrently; the book serialises appends,
// the session owner and the store lock for themselves; the mirror's state
// is guarded by its own lock.

#ifndef LINETALLY_INTERNAL_HANDLERS_CHECKS_ROUTES_H_
#define LINETALLY_INTERNAL_HANDLERS_CHECKS_ROUTES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/json_writer.h"
#include "internal/handlers/http.h"
#include "internal/handlers/session_resolver.h"
#include "internal/sessions/registry.h"
#include "internal/verification/check_book.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::handlers {

class ChecksRoutes {
 public:
  // `store` and `session_owner` are shared, not owned; they outlive the
  // routes. `clock` stamps records and judges the schedule.
  ChecksRoutes(storage::Store* store, const collector::SessionOwner* session_owner,
               Clock* clock = &SystemClock());
  // Stops the mirror's watcher.
  ~ChecksRoutes();

  ChecksRoutes(const ChecksRoutes&) = delete;
  ChecksRoutes& operator=(const ChecksRoutes&) = delete;

  // How often the watcher looks whether the check state changed (a check
  // turning overdue, amber turning red).
  static constexpr std::chrono::seconds kStatePeriod{5};

  // Where the record goes beyond the program. `record` gets each record
  // written (its line) with the session's device address; `state` gets the
  // check state of the open session, as a JSON object, whenever it changes:
  // {"session","open":true,"due_at","overdue","interval_minutes","hold"
  // (the message, or null),"record_error" (or null)}; when a session
  // closes, {"session","open":false} for its device. Called on the thread
  // that wrote the record or on the watcher's; they must not wait.
  struct Mirror {
    std::function<void(const std::string& device_ip, const std::string& line)> record;
    std::function<void(const std::string& device_ip, const std::string& state)> state;
  };
  // Starts the mirror and its watcher; once.
  void StartMirror(Mirror mirror);
  // Stops the watcher and lets go of the mirror: nothing is handed on after
  // it returns.
  void StopMirror();

  // Attaches the six routes; they keep `routes` alive.
  static void Register(Router& router, const std::shared_ptr<ChecksRoutes>& routes);

  // Adds the status report's keys for the open session `current` (nothing
  // without one): "check_due_at", "check_overdue" ("no", "amber", "red"),
  // "check_interval_minutes", "check_hold" (the hold message, while a
  // failed check is not followed by a passed one) and "check_record_error"
  // (while the record cannot be read or its chain is broken).
  void AppendStatus(JsonWriter& json, const std::optional<sessions::DeviceRecord>& current) const;

  // Logs a warning for each session, open or closed, whose record cannot be
  // read or is broken (at start-up).
  void LogIntegrity() const;

  void HandleRecordCheck(ResponseWriter& w, Request& r);
  void HandleSetInterval(ResponseWriter& w, Request& r);

 private:
  verification::SessionRef sessionOf(const sessions::DeviceRecord& record) const;
  // The open session a POST may write to; else answers 409 and gives nothing.
  std::optional<sessions::DeviceRecord> openSessionFor(ResponseWriter& w,
                                                       const std::string& named) const;
  void appendRecord(ResponseWriter& w, const sessions::DeviceRecord& session,
                    verification::CheckRecord record);
  // The session's checks (JSON) and their download (CSV).
  void writeChecks(ResponseWriter& w, const ResolvedSession& session);
  void writeChecksCSV(ResponseWriter& w, const ResolvedSession& session);

  // Hands the open session's state to the mirror when it differs from the
  // last one handed.
  void mirrorState();

  storage::Store* const store_;
  const collector::SessionOwner* const sessions_;
  const SessionResolver resolver_;
  Clock* const clock_;
  verification::CheckBook book_;

  std::mutex mirror_mu_;  // guards the members below
  Mirror mirror_;
  std::string mirrored_state_;  // the last state handed on
  std::string mirrored_ip_;     // whose device it was for
  std::string mirrored_session_;
  std::jthread watcher_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_CHECKS_ROUTES_H_
