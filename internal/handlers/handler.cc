#include "internal/handlers/handler.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/device_port.h"
#include "internal/base/integer.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/time.h"
#include "internal/collector/controller.h"
#include "internal/collector/test_connection.h"
#include "internal/handlers/dashboard_routes.h"
#include "internal/handlers/device_request.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/host_check.h"
#include "internal/handlers/qr_code.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "plugins/lomadata/commands.h"

namespace linetally::handlers {

namespace {

constexpr int kDefaultEventsLimit = 100;
// Bytes of a past session's events answer encoded before they are written
// out: large enough that writes stay few, small enough to hold per request.
constexpr size_t kEventsBlockBytes = 64 * 1024;
constexpr std::chrono::seconds kStopTimeout{2};
constexpr std::string_view kDeviceBusyText = "another connect or disconnect is in progress";

// The query parameter "limit" when it is a positive decimal integer (capped
// at the largest int); nothing when it is absent, empty, not a number, or 0
// or less.
std::optional<int> PositiveLimit(const Request& r) {
  std::expected<int64_t, IntegerError> parsed =
      ParseInteger<int64_t>(r.Query("limit"), kSignedDecimal);
  if (!parsed || *parsed <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(*parsed, INT32_MAX));
}

void WriteHistoryItems(JsonWriter& json, const std::vector<HistoryItem>& items) {
  json.BeginArray();
  for (const HistoryItem& item : items) {
    json.BeginObject();
    json.Key("id");
    json.String(item.ID);
    json.Key("ip");
    json.String(item.IP);
    json.Key("type");
    json.String(item.Type);
    json.Key("connected_at");
    json.String(item.ConnectedAt);
    if (!item.DisconnectedAt.empty()) {
      json.Key("disconnected_at");
      json.String(item.DisconnectedAt);
    }
    json.Key("event_count");
    json.Int(item.EventCount);
    json.EndObject();
  }
  json.EndArray();
}

// A JSON array of events in the store's own encoding.
std::string JoinEventJSON(const std::vector<storage::StoredEventPtr>& events) {
  size_t total = 2;
  for (const storage::StoredEventPtr& e : events) total += e->json.size() + 1;
  std::string body;
  body.reserve(total);
  body.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append(events[i]->json);
  }
  body.push_back(']');
  return body;
}

}  // namespace

std::optional<std::string> DeviceTypeLabel(const std::string& code) {
  if (code == "iq4") return "Metal Detector";
  if (code == "cw3") return "Checkweigher";
  return std::nullopt;
}

std::vector<HistoryItem> buildHistoryItems(const std::vector<sessions::DeviceRecord>& records) {
  std::vector<HistoryItem> items;
  items.reserve(records.size());
  for (const sessions::DeviceRecord& record : records) {
    HistoryItem item;
    item.ID = record.ID;
    item.IP = record.IP;
    item.Type = record.Type;
    item.ConnectedAt = FormatRFC3339(record.ConnectedAt);
    if (record.DisconnectedAt) item.DisconnectedAt = FormatRFC3339(*record.DisconnectedAt);
    item.EventCount = record.EventCount;
    items.push_back(std::move(item));
  }
  return items;
}

Handler::Handler(storage::Store* store, sessions::State registry, std::string stateDir,
                 collector::Controller* controller)
    : store_(store), stateDir_(std::move(stateDir)), collector_(controller), registry_(std::move(registry)) {}

std::unique_ptr<Handler> NewHandler(storage::Store* store, sessions::State registry, std::string stateDir,
                                    collector::Controller* controller) {
  return std::make_unique<Handler>(store, std::move(registry), std::move(stateDir), controller);
}

void Handler::RegisterRoutes(Router& router) {
  auto route = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  router.Handle("GET /api/status", route(&Handler::handleStatus));
  router.Handle("GET /api/events", route(&Handler::handleEvents));
  router.Handle("GET /api/events/stream", route(&Handler::handleEventStream));
  router.Handle("GET /api/export/json", route(&Handler::handleExportJSON));
  router.Handle("GET /api/export/csv", route(&Handler::handleExportCSV));
  router.Handle("GET /api/qr.png", route(&Handler::handleQRCode));
  router.Handle("POST /api/device", RequireLocalHost(route(&Handler::handleDeviceConnect), ErrorForm::kJson),
                ErrorForm::kJson);
  router.Handle("POST /api/device/disconnect",
                RequireLocalHost(route(&Handler::handleDeviceDisconnect), ErrorForm::kJson), ErrorForm::kJson);
  router.Handle("GET /api/devices/history", route(&Handler::handleDeviceHistory));
  router.Handle("GET /api/devices/{id}/events", route(&Handler::handleDeviceEvents));
  router.Handle("GET /api/devices/{id}/export/json", route(&Handler::handleDeviceExportJSON));
  router.Handle("GET /api/devices/{id}/export/csv", route(&Handler::handleDeviceExportCSV));
  // The dashboard's own routes: chart series, the columns download, reports.
  DashboardRoutes::Register(
      router, std::make_shared<DashboardRoutes>(store_, stateDir_, [this] { return RegistrySnapshot(); }));
}

void Handler::SetNetworkURL(std::string url) {
  std::unique_lock lock(mu_);
  networkURL_ = std::move(url);
}

std::string Handler::NetworkURL() const {
  std::shared_lock lock(mu_);
  return networkURL_;
}

sessions::State Handler::RegistrySnapshot() const {
  std::shared_lock lock(mu_);
  return registry_;
}

std::optional<sessions::DeviceRecord> Handler::findHistoricalDevice(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const sessions::DeviceRecord& record : registry_.DeviceHistory) {
    if (record.ID == id) return record;
  }
  return std::nullopt;
}

std::string Handler::sessionFilePath(const sessions::DeviceRecord& record) const {
  return platform::JoinPath(sessions::DataDir(stateDir_), record.DataFile);
}

void Handler::handleStatus(ResponseWriter& w, Request&) {
  std::optional<sessions::DeviceRecord> current;
  std::vector<sessions::DeviceRecord> history;
  std::string networkURL;
  {
    std::shared_lock lock(mu_);
    current = registry_.CurrentDevice;
    history = registry_.DeviceHistory;
    networkURL = networkURL_;
  }
  int count = store_->Count();
  int64_t total = store_->TotalCount();
  std::string storageError = store_->StorageError();

  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("device");
  json.BeginObject();
  if (current) {
    if (!current->ID.empty()) {
      json.Key("id");
      json.String(current->ID);
    }
    if (!current->IP.empty()) {
      json.Key("ip");
      json.String(current->IP);
    }
    if (!current->Type.empty()) {
      json.Key("type");
      json.String(current->Type);
    }
    json.Key("connected_at");
    json.String(FormatRFC3339(current->ConnectedAt));
  }
  json.Key("connected");
  json.Bool(current.has_value());
  json.EndObject();
  json.Key("stats");
  json.BeginObject();
  json.Key("events_in_buffer");
  json.Int(count);
  json.Key("events_total");
  json.Int(total);
  json.EndObject();
  json.Key("history");
  WriteHistoryItems(json, buildHistoryItems(history));
  if (!networkURL.empty()) {
    json.Key("network_url");
    json.String(networkURL);
  }
  // What the last failed write of the event file said; absent while
  // recording works, so that the page can tell the user at once.
  if (!storageError.empty()) {
    json.Key("storage_error");
    json.String(storageError);
  }
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleEvents(ResponseWriter& w, Request& r) {
  int limit = PositiveLimit(r).value_or(kDefaultEventsLimit);
  writeJSON(w, 200, JoinEventJSON(store_->Recent(limit)));
}

void Handler::handleQRCode(ResponseWriter& w, Request&) {
  std::string url = NetworkURL();
  if (url.empty()) {
    WriteTextError(w, "no network address available", 503);
    return;
  }
  Result<std::string> png = RenderQRCodePNG(url);
  if (!png) {
    WriteTextError(w, "failed to generate QR code", 500);
    return;
  }
  w.SetHeader("Content-Type", "image/png");
  w.SetHeader("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  if (Status sent = w.Write(*png); !sent) {
    log::Warn("failed to write QR code response", {{"error", sent.error()}});
  }
}

std::optional<std::unique_lock<std::mutex>> Handler::takeDeviceTurn() {
  std::unique_lock lock(deviceMu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (deviceWaiting_.exchange(true)) return std::nullopt;
  lock.lock();
  deviceWaiting_ = false;
  return lock;
}

void Handler::handleDeviceConnect(ResponseWriter& w, Request& r) {
  std::optional<std::unique_lock<std::mutex>> turn = takeDeviceTurn();
  if (!turn) {
    WriteJsonError(w, kDeviceBusyText, 409);
    return;
  }

  std::optional<DeviceRequest> request = DecodeDeviceRequest(r.body());
  if (!request) {
    WriteJsonError(w, "invalid request body", 400);
    return;
  }
  std::string_view trimmed = TrimSpace(request->IP);
  if (trimmed.empty()) {
    WriteJsonError(w, "ip is required", 400);
    return;
  }
  std::optional<DeviceTarget> target = ParseDeviceTarget(trimmed, request->Port);
  if (!target) {
    WriteJsonError(w, "invalid ip address", 400);
    return;
  }
  const std::string& ip = target->Host;
  std::optional<std::string> label = DeviceTypeLabel(request->DeviceType);
  if (!label) {
    WriteJsonError(w, "please select a device type", 400);
    return;
  }
  const std::string& type = request->DeviceType;
  // A port above the TCP range is passed on as it is, so that the
  // connection test reports it instead of polling another port.
  int port = target->Port <= 0 ? kDefaultDevicePort
                               : static_cast<int>(std::min<int64_t>(target->Port, INT32_MAX));

  log::Info("testing connection", {{"ip", ip}, {"port", port}, {"type", *label}});
  bool checksum = false;
  if (Status tested = collector::TestConnection(ip, port, type, &checksum); !tested) {
    log::Warn("connection test failed", {{"error", tested.error()}});
    WriteJsonError(w, tested.error().message(), 422);
    return;
  }

  Result<sessions::DeviceRecord> record =
      sessions::MarkDeviceConnected(stateDir_, ip, type, port, checksum);
  if (!record) {
    WriteJsonError(w, record.error().message(), 409);
    return;
  }
  {
    std::unique_lock lock(mu_);
    registry_.CurrentDevice = *record;
  }

  if (Status rotated = store_->Rotate(sessionFilePath(*record)); !rotated) {
    log::Error("rotate store to new device file", {{"error", rotated.error()}});
    WriteJsonError(w, "failed to attach data file", 500);
    return;
  }
  if (Status started = collector_->Start(ip, type, port, checksum); !started) {
    log::Error("start collector", {{"error", started.error()}});
    WriteJsonError(w, "failed to start collector", 500);
    return;
  }

  log::Info("device registered", {{"ip", ip}, {"type", *label}, {"id", record->ID}});
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("device_type");
  json.String(*label);
  json.Key("id");
  json.String(record->ID);
  json.Key("ip");
  json.String(ip);
  json.Key("message");
  json.String("Connected to " + *label + " at " + ip);
  json.Key("status");
  json.String("registered");
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleDeviceDisconnect(ResponseWriter& w, Request&) {
  std::optional<std::unique_lock<std::mutex>> turn = takeDeviceTurn();
  if (!turn) {
    WriteJsonError(w, kDeviceBusyText, 409);
    return;
  }

  std::string id;
  std::string sessionPath;
  {
    std::shared_lock lock(mu_);
    if (!registry_.CurrentDevice) {
      lock.unlock();
      WriteJsonError(w, "no device is connected", 409);
      return;
    }
    id = registry_.CurrentDevice->ID;
    sessionPath = sessionFilePath(*registry_.CurrentDevice);
  }
  // The path is remembered before the store lets go of it. A store that is
  // not attached (its attach failed) still leaves the session's own file.
  std::string path = store_->FilePath();
  if (path.empty()) path = sessionPath;

  if (Status stopped = collector_->Stop(kStopTimeout); !stopped) {
    log::Warn("collector did not stop cleanly", {{"error", stopped.error()}});
  }
  // The events this session recorded, taken before the detach empties the
  // store: the count to keep when the file cannot be counted.
  const int64_t recorded = store_->TotalCount();
  if (Status detached = store_->Rotate(""); !detached) {
    log::Error("detach store", {{"error", detached.error()}});
  }
  int64_t count = 0;
  Result<int64_t> counted = storage::CountJSONLLines(path);
  if (counted) {
    count = *counted;
  } else {
    count = recorded;
    log::Warn("count events for disconnected device", {{"error", counted.error()}, {"recorded", recorded}});
  }

  Result<sessions::DeviceRecord> closed = sessions::MarkDeviceDisconnected(stateDir_, count);
  if (!closed) {
    log::Error("mark device disconnected", {{"error", closed.error()}});
    WriteJsonError(w, "failed to record disconnect", 500);
    return;
  }
  {
    std::unique_lock lock(mu_);
    registry_.CurrentDevice.reset();
    registry_.DeviceHistory.push_back(*closed);
  }

  log::Info("device disconnected", {{"ip", closed->IP}, {"id", id}, {"events", count}});
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("event_count");
  json.Int(count);
  json.Key("id");
  json.String(closed->ID);
  json.Key("status");
  json.String("disconnected");
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleDeviceHistory(ResponseWriter& w, Request&) {
  std::vector<sessions::DeviceRecord> history;
  {
    std::shared_lock lock(mu_);
    history = registry_.DeviceHistory;
  }
  std::string body;
  JsonWriter json(&body);
  WriteHistoryItems(json, buildHistoryItems(history));
  writeJSON(w, 200, body);
}

void Handler::handleDeviceEvents(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = findHistoricalDevice(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
    return;
  }
  int limit = PositiveLimit(r).value_or(0);  // 0: every event

  // The answer is encoded block by block and each block written out as it
  // is full, so that memory does not grow with the file (a day's session is
  // hundreds of megabytes). Nothing goes out before the first block is full,
  // so a file that cannot be read at all still gets its error answer.
  std::string block;
  block.reserve(kEventsBlockBytes + kEventsBlockBytes / 8);
  block.push_back('[');
  bool first = true;
  bool sent = false;
  Status written = Ok();
  Status read = storage::ForEachLastEvent(sessionFilePath(*record), limit, [&](const storage::Event& event) {
    if (!first) block.push_back(',');
    first = false;
    storage::AppendEventJSON(&block, event);
    if (block.size() < kEventsBlockBytes) return true;
    if (!sent) {
      w.SetHeader("Content-Type", "application/json");
      w.WriteHeader(200);
      sent = true;
    }
    written = w.Write(block);
    block.clear();
    return written.has_value();
  });
  if (!read) {
    if (!sent && IsNotFound(read.error())) {
      writeJSON(w, 200, "[]");
      return;
    }
    log::Warn("load device events", {{"error", read.error()}, {"device_id", record->ID}});
    // Once a block is out the status cannot change: the body stays
    // unfinished, which no client takes for a whole answer.
    if (!sent) WriteTextError(w, "failed to load events", 500);
    return;
  }
  if (!written) {
    log::Warn("failed to write JSON response", {{"error", written.error()}});
    return;
  }
  block.push_back(']');
  if (!sent) {
    writeJSON(w, 200, block);
    return;
  }
  block.push_back('\n');
  if (Status last = w.Write(block); !last) {
    log::Warn("failed to write JSON response", {{"error", last.error()}});
  }
}

void Handler::handleExportJSON(ResponseWriter& w, Request&) {
  std::string path = store_->FilePath();
  if (path.empty()) {
    WriteTextError(w, "no active device to export", 404);
    return;
  }
  exportJSON(w, path, "tessaline-events.json");
}

void Handler::handleExportCSV(ResponseWriter& w, Request&) {
  std::string path = store_->FilePath();
  if (path.empty()) {
    WriteTextError(w, "no active device to export", 404);
    return;
  }
  exportCSV(w, path, "tessaline-events.csv");
}

void Handler::handleDeviceExportJSON(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = findHistoricalDevice(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
    return;
  }
  exportJSON(w, sessionFilePath(*record), "tessaline-" + record->ID + ".json");
}

void Handler::handleDeviceExportCSV(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = findHistoricalDevice(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
    return;
  }
  exportCSV(w, sessionFilePath(*record), "tessaline-" + record->ID + ".csv");
}

}  // namespace linetally::handlers
