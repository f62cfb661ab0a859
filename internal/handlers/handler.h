// Handler is the program's HTTP API: the routes over the event store, the
// in-memory session registry, the state directory and the collector's
// controller. RegisterRoutes attaches them to the server's router:
//   GET  /api/status                      status report
//   GET  /api/events                      recent events from the ring
//   GET  /api/events/stream               live events (server-sent events)
//   GET  /api/export/json, /api/export/csv         the open session's download
//   GET  /api/qr.png                      QR code of the phone-access address
//   POST /api/device, /api/device/disconnect       open and close a session
//   GET  /api/devices/history             closed sessions
//   GET  /api/devices/{id}/events         a closed session's events
//   GET  /api/devices/{id}/export/json, .../export/csv  its downloads
//
// Thread-safety: routes run concurrently on the server's connection threads.
// The registry copy and the network address are guarded by a reader-writer
// lock (readers copy and release before encoding); connect and disconnect
// run one at a time, with at most one more waiting (any further one is
// refused with 409). The store and the controller lock for themselves.

#ifndef LINETALLY_INTERNAL_HANDLERS_HANDLER_H_
#define LINETALLY_INTERNAL_HANDLERS_HANDLER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/handlers/http.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class Controller;
}

namespace linetally::handlers {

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

// The label users see for a device-type code ("iq4" -> "Metal Detector");
// nothing for an unknown code (matched exactly).
std::optional<std::string> DeviceTypeLabel(const std::string& code);

class Handler {
 public:
  // `store` and `controller` are shared, not owned; they outlive the handler.
  Handler(storage::Store* store, sessions::State registry, std::string stateDir,
          collector::Controller* controller);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Attaches the twelve API routes.
  void RegisterRoutes(Router& router);

  // Replaces the address phones use ("http://192.168.1.20:8080").
  void SetNetworkURL(std::string url);
  std::string NetworkURL() const;

  // A copy of the in-memory registry.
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
  // The event file path of a session record.
  std::string sessionFilePath(const sessions::DeviceRecord& record) const;

  storage::Store* const store_;
  const std::string stateDir_;
  collector::Controller* const collector_;

  mutable std::shared_mutex mu_;  // guards registry_ and networkURL_
  sessions::State registry_;
  std::string networkURL_;

  // Connect and disconnect run one at a time, and at most one more waits
  // for its turn: a connection test can take seconds, so requests queued
  // behind it would delay the user's next action without bound.
  std::optional<std::unique_lock<std::mutex>> takeDeviceTurn();

  std::mutex deviceMu_;                     // held by the running connect or disconnect
  std::atomic<bool> deviceWaiting_{false};  // a second one waits for deviceMu_
};

std::unique_ptr<Handler> NewHandler(storage::Store* store, sessions::State registry,
                                    std::string stateDir, collector::Controller* controller);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_HANDLER_H_
