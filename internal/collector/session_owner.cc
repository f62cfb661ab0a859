/*
 * Coordinates the registry file, the in-memory registry copy, the event store and the controller
 * for one device session at a time. Connect and Disconnect each take a turn through takeTurn,
 * check the shutdown flag, then change the registry file, the store and the controller in a fixed
 * order. Resume takes the same turn mutex but always blocks. Snapshot, Current and Closed copy
 * from registry_ under a shared lock. ReportDeviceStatus prefers the controller's report and
 * otherwise builds a stopped DeviceStatus from the store's recent events.
 */
#include "internal/collector/session_owner.h"

#include <chrono>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/collector/collector.h"
#include "internal/collector/controller.h"
#include "internal/collector/test_connection.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::collector {
namespace {

// How long a disconnect waits for the polling loop to end.
constexpr std::chrono::seconds kStopTimeout{2};

std::unexpected<SessionError> failed(SessionFailure failure,
                                     std::optional<Error> cause = std::nullopt) {
  return std::unexpected(SessionError{failure, std::move(cause)});
}

}  // namespace

SessionOwner::SessionOwner(storage::Store* store, Controller* controller, std::string state_dir,
                           sessions::State registry)
    : store_(store),
      controller_(controller),
      state_dir_(std::move(state_dir)),
      data_dir_(sessions::DataDir(state_dir_)),
      registry_(std::move(registry)) {}

// Example: A holds the turn; B finds turn_waiting_ false, sets it and blocks; C finds it true and
// gets nothing (kBusy). B clears the flag once it holds the lock, so one more caller may wait
// behind B.
std::optional<std::unique_lock<std::mutex>> SessionOwner::takeTurn() {
  std::unique_lock lock(turn_mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (turn_waiting_.exchange(true)) return std::nullopt;
  lock.lock();
  turn_waiting_ = false;
  return lock;
}

SessionResult<sessions::DeviceRecord> SessionOwner::Connect(const ConnectRequest& request) {
  std::optional<std::unique_lock<std::mutex>> turn = takeTurn();
  if (!turn) return failed(SessionFailure::kBusy);
  {
    // Checked before the test so that no device is polled once shutdown has begun.
    std::lock_guard shutdown(shutdown_mu_);
    if (shutting_down_) return failed(SessionFailure::kShuttingDown);
  }

  const std::string& ip = request.ip;
  const std::string& type = request.type;
  const int port = lomadata::DeviceTypeFor(type).PortOrDefault(request.port);

  log::Info("testing connection", {{"ip", ip}, {"port", port}, {"type", request.type_label}});
  bool checksum = false;
  // The test also reports which checksum mode worked; the same flag goes to the registry record
  // and to Start so that the session polls that way.
  if (Status tested = TestConnection(ip, port, type, &checksum, controller_->link()); !tested) {
    log::Warn("connection test failed", {{"error", tested.error()}});
    return failed(SessionFailure::kUnreachable, tested.error());
  }

  // A test can take seconds: the program may have begun to stop meanwhile.
  std::lock_guard shutdown(shutdown_mu_);
  // The shutdown lock stays held until Connect returns, so BeginShutdown waits for the registry
  // write, the rotate and the start.
  if (shutting_down_) {
    log::Warn("connect refused during shutdown", {{"ip", ip}});
    return failed(SessionFailure::kShuttingDown);
  }

  // The registry file is the record of truth: it refuses a second session
  // even when the copy has none.
  Result<sessions::DeviceRecord> record = sessions::MarkDeviceConnected(state_dir_, ip, type, port, checksum);
  // A refusal leaves the copy untouched.
  if (!record) return failed(SessionFailure::kRefused, record.error());
  {
    std::unique_lock lock(mu_);
    // The copy is updated before the store is attached, so an attach or start failure leaves the
    // session open in both the file and the copy.
    registry_.CurrentDevice = *record;
  }

  if (Status rotated = store_->Rotate(FilePath(*record)); !rotated) {
    log::Error("rotate store to new device file", {{"error", rotated.error()}});
    return failed(SessionFailure::kAttachFailed, rotated.error());
  }
  // Started only after the store is attached to the session's file.
  if (Status started = controller_->Start(ip, type, port, checksum); !started) {
    log::Error("start collector", {{"error", started.error()}});
    return failed(SessionFailure::kStartFailed, started.error());
  }
  log::Info("device registered", {{"ip", ip}, {"type", request.type_label}, {"id", record->ID}});
  return std::move(*record);
}

SessionResult<sessions::DeviceRecord> SessionOwner::Disconnect() {
  std::optional<std::unique_lock<std::mutex>> turn = takeTurn();
  if (!turn) return failed(SessionFailure::kBusy);

  std::string id;
  std::string session_path;
  {
    std::shared_lock lock(mu_);
    // Only the copy is checked here; the registry file is not read.
    if (!registry_.CurrentDevice) return failed(SessionFailure::kNoSession);
    id = registry_.CurrentDevice->ID;
    session_path = FilePath(*registry_.CurrentDevice);
  }
  // The path is remembered before the store lets go of it. A store that is
  // not attached (its attach failed) still leaves the session's own file.
  std::string path = store_->FilePath();
  // The session's own path is the fallback when the store reports no file.
  if (path.empty()) path = std::move(session_path);

  // A collector that does not stop within kStopTimeout is only logged; Disconnect continues.
  if (Status stopped = controller_->Stop(kStopTimeout); !stopped) {
    log::Warn("collector did not stop cleanly", {{"error", stopped.error()}});
  }
  // The events this session recorded, taken before the detach empties the
  // store: the count to keep when the file cannot be counted.
  const int64_t recorded = store_->TotalCount();
  if (Status detached = store_->Rotate(""); !detached) {
    log::Error("detach store", {{"error", detached.error()}});
  }
  int64_t count = 0;
  // The file's own line count is preferred; the store's count is kept only if counting fails.
  if (Result<int64_t> counted = storage::CountJSONLLines(path); counted) {
    count = *counted;
  } else {
    count = recorded;
    log::Warn("count events for disconnected device", {{"error", counted.error()}, {"recorded", recorded}});
  }

  // The only step whose failure ends Disconnect; the copy then still shows the session open.
  Result<sessions::DeviceRecord> closed = sessions::MarkDeviceDisconnected(state_dir_, count);
  if (!closed) {
    log::Error("mark device disconnected", {{"error", closed.error()}});
    return failed(SessionFailure::kRecordFailed, closed.error());
  }
  {
    std::unique_lock lock(mu_);
    registry_.CurrentDevice.reset();
    // Closed returns the first record with a matching id, so an earlier duplicate would win.
    registry_.DeviceHistory.push_back(*closed);
  }
  log::Info("device disconnected", {{"ip", closed->IP}, {"id", id}, {"events", count}});
  return std::move(*closed);
}

void SessionOwner::BeginShutdown() {
  std::lock_guard shutdown(shutdown_mu_);
  shutting_down_ = true;
}

void SessionOwner::Resume() {
  // Blocks rather than going through takeTurn, so it is never refused, and it does not check
  // shutting_down_.
  std::unique_lock turn(turn_mu_);
  std::optional<sessions::DeviceRecord> device = Current();
  if (!device) return;
  const std::string path = FilePath(*device);
  // On any failure the registry keeps the session open; the status then falls back to the store's
  // events.
  if (Status rotated = store_->Rotate(path); !rotated) {
    log::Error("attach device data file", {{"error", rotated.error()}, {"path", path}});
    return;
  }
  if (Status started = controller_->Start(device->IP, device->Type, device->Port, device->Checksum); !started) {
    log::Error("resume collector", {{"error", started.error()}});
    return;
  }
  log::Info("resumed collector for previously registered device", {{"ip", device->IP}, {"type", device->Type}});
}

sessions::State SessionOwner::Snapshot() const {
  std::shared_lock lock(mu_);
  return registry_;
}

std::optional<sessions::DeviceRecord> SessionOwner::Current() const {
  std::shared_lock lock(mu_);
  return registry_.CurrentDevice;
}

std::optional<sessions::DeviceRecord> SessionOwner::Closed(std::string_view id) const {
  // An empty id never matches, even if a record has one.
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const sessions::DeviceRecord& record : registry_.DeviceHistory) {
    if (record.ID == id) return record;
  }
  return std::nullopt;
}

std::optional<DeviceStatusReport> SessionOwner::ReportDeviceStatus() const {
  if (!Current()) return std::nullopt;
  if (std::optional<DeviceStatusReport> report = controller_->ReportDeviceStatus()) return report;
  // Used when the controller has no report: a status built from the store's ring with
  // kDefaultInterval.
  DeviceStatus stopped(&controller_->clock(), kDefaultInterval,
                       ReadPollHistory(store_->Recent(0), kDefaultInterval));
  // With running_ false, Report gives kNoData since the newest recorded event.
  stopped.RunEnded();
  return stopped.Report();
}

std::string SessionOwner::FilePath(const sessions::DeviceRecord& record) const {
  // The record's DataFile name inside the data directory taken from state_dir_ at construction.
  return platform::JoinPath(data_dir_, record.DataFile);
}

}  // namespace linetally::collector
