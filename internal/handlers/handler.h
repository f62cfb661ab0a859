// Handler is the program's HTTP API: the routes over the event store and the
// session owner, which runs connect and disconnect and keeps the in-memory
// session registry. RegisterRoutes attaches them to the server's router:
//   GET  /api/status                      status report
//   GET  /api/events                      recent events from the ring
//   GET  /api/events/stream               live events (server-sent events)
//   GET  /api/export/json, /api/export/csv         the open session's download
//   GET  /api/qr.png                      QR code of the phone-access address
//   POST /api/device, /api/device/disconnect       open and close a session
//   GET  /api/devices/history             closed sessions
//   GET  /api/devices/{id}/events         a closed session's events
//   GET  /api/devices/{id}/export/json, .../export/csv  its downloads
// Every route answers only requests whose Host names this machine
// (host_check.h); the routes that read a session file are session reads
// (session_read.h).
//
// Thread-safety: routes run concurrently on the server's connection threads.
// The network address is guarded by a reader-writer lock (readers copy and
// release before encoding). The session owner runs connect and disconnect
// one at a time, with at most one more waiting (any further one is refused
// with 409); it and the store lock for themselves.

#ifndef LINETALLY_INTERNAL_HANDLERS_HANDLER_H_
#define LINETALLY_INTERNAL_HANDLERS_HANDLER_H_

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/handlers/http.h"
#include "internal/handlers/session_resolver.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::handlers {

class AlarmRoutes;
class ChecksRoutes;

// One closed session as the API shows it.
struct HistoryItem {
  std::string ID;
  std::string IP;
  std::string Type;
  std::string ConnectedAt;
  std::string DisconnectedAt;  // empty: left out
  int64_t EventCount = 0;
};

std::vector<HistoryItem> buildHistoryItems(const std::vector<sessions::DeviceRecord>& records);

// The short label of the device type of `code` ("iq4" -> "Metal Detector");
// nothing for a code no type has (matched exactly).
std::optional<std::string> DeviceTypeLabel(const std::string& code);

class Handler {
 public:
  // `store`, `session_owner` and `clock` are shared, not owned; they
  // outlive the handler. The clock keeps the check schedule.
  Handler(storage::Store* store, collector::SessionOwner* session_owner,
          Clock* clock = &SystemClock());

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Attaches the twelve API routes.
  void RegisterRoutes(Router& router);

  // Replaces the address phones use ("http://192.168.1.20:8080").
  void SetNetworkURL(std::string url);
  std::string NetworkURL() const;

  // Hands each check record and the check state on (the MQTT mirror).
  void StartChecksMirror(
      std::function<void(const std::string& device_ip, const std::string& line)> record,
      std::function<void(const std::string& device_ip, const std::string& state)> state);

  // Stops handing them on (before the publisher goes).
  void StopChecksMirror();

  // Adds the alarms' key to the status report. Call before the server
  // starts.
  void SetAlarms(std::shared_ptr<AlarmRoutes> alarms) { alarms_ = std::move(alarms); }

  // A copy of the session owner's in-memory registry.
  sessions::State RegistrySnapshot() const;

  void handleStatus(ResponseWriter& w, Request& r);
  void handleEvents(ResponseWriter& w, Request& r);
  void handleEventStream(ResponseWriter& w, Request& r);
  void handleQRCode(ResponseWriter& w, Request& r);
  void handleDeviceConnect(ResponseWriter& w, Request& r);
  void handleDeviceDisconnect(ResponseWriter& w, Request& r);
  void handleDeviceHistory(ResponseWriter& w, Request& r);
  void handleDeviceEvents(ResponseWriter& w, Request& r);
  void handleExportJSON(ResponseWriter& w, Request& r);
  void handleExportCSV(ResponseWriter& w, Request& r);
  void handleDeviceExportJSON(ResponseWriter& w, Request& r);
  void handleDeviceExportCSV(ResponseWriter& w, Request& r);

 private:
  // The closed session named `id`; nothing for an empty or unknown id (the
  // open session included).
  std::optional<sessions::DeviceRecord> findHistoricalDevice(const std::string& id) const;

  storage::Store* const store_;
  collector::SessionOwner* const sessions_;
  const SessionResolver resolver_;  // the session of each download route

  // The verification record's routes and status keys.
  std::shared_ptr<ChecksRoutes> checks_;
  // The alarms' status key; null: none.
  std::shared_ptr<AlarmRoutes> alarms_;

  mutable std::shared_mutex mu_;  // guards network_url_
  std::string network_url_;
};

std::unique_ptr<Handler> NewHandler(storage::Store* store, collector::SessionOwner* session_owner,
                                    Clock* clock = &SystemClock());

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_HANDLER_H_
