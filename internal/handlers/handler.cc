#include "internal/handlers/handler.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/integer.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/alarm_routes.h"
#include "internal/handlers/checks_routes.h"
#include "internal/handlers/dashboard_routes.h"
#include "internal/handlers/device_request.h"
#include "internal/handlers/device_status_json.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/host_check.h"
#include "internal/handlers/qr_code.h"
#include "internal/handlers/session_read.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::handlers {

namespace {

constexpr int kDefaultEventsLimit = 100;
// Bytes of a past session's events answer encoded before they are written
// out: large enough that writes stay few, small enough to hold per request.
constexpr size_t kEventsBlockBytes = 64 * 1024;
constexpr std::string_view kDeviceBusyText = "another connect or disconnect is in progress";

// The query parameter "limit" when it is a positive decimal integer (capped
// at the largest int); nothing when it is absent, empty, not a number, or 0
// or less.
std::optional<int> positiveLimit(const Request& r) {
  std::expected<int64_t, IntegerError> parsed =
      ParseInteger<int64_t>(r.Query("limit"), kSignedDecimal);
  if (!parsed || *parsed <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(*parsed, INT32_MAX));
}

void writeHistoryItems(JsonWriter& json, const std::vector<HistoryItem>& items) {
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
std::string joinEventJson(const std::vector<storage::StoredEventPtr>& events) {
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

// The answer to a connect or disconnect that did not complete.
void writeSessionError(ResponseWriter& w, const collector::SessionError& failed) {
  using collector::SessionFailure;
  const std::string cause = failed.cause ? failed.cause->message() : std::string();
  switch (failed.failure) {
    case SessionFailure::kBusy:
      WriteJsonError(w, 409, kDeviceBusyText);
      return;
    case SessionFailure::kUnreachable:
      WriteJsonError(w, 422, cause);  // the test's text, written for the user
      return;
    case SessionFailure::kRefused:
      WriteJsonError(w, 409, cause);
      return;
    case SessionFailure::kAttachFailed:
      WriteJsonError(w, 500, "failed to attach data file");
      return;
    case SessionFailure::kStartFailed:
      WriteJsonError(w, 500, "failed to start collector");
      return;
    case SessionFailure::kNoSession:
      WriteJsonError(w, 409, "no device is connected");
      return;
    case SessionFailure::kRecordFailed:
      WriteJsonError(w, 500, "failed to record disconnect");
      return;
    case SessionFailure::kShuttingDown:
      WriteJsonError(w, 503, "linetally is shutting down: no session was opened");
      return;
  }
}

}  // namespace

std::optional<std::string> DeviceTypeLabel(const std::string& code) {
  const lomadata::DeviceType* type = lomadata::FindDeviceType(code);
  if (type == nullptr) return std::nullopt;
  return std::string(type->short_label);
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

Handler::Handler(storage::Store* store, collector::SessionOwner* session_owner, Clock* clock)
    : store_(store),
      sessions_(session_owner),
      resolver_(store, session_owner),
      checks_(std::make_shared<ChecksRoutes>(store, session_owner, clock)) {
  checks_->LogIntegrity();
}

std::unique_ptr<Handler> NewHandler(storage::Store* store, collector::SessionOwner* session_owner,
                                    Clock* clock) {
  return std::make_unique<Handler>(store, session_owner, clock);
}

void Handler::RegisterRoutes(Router& router) {
  auto route = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
  };
  // Only the dashboard reads the data: every route, not only the POSTs,
  // answers only to this machine's names.
  router.SetHostCheck(ThisMachineHostCheck());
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
  DashboardRoutes::Register(router, std::make_shared<DashboardRoutes>(store_, sessions_));
  ChecksRoutes::Register(router, checks_);
}

void Handler::SetNetworkURL(std::string url) {
  std::unique_lock lock(mu_);
  network_url_ = std::move(url);
}

std::string Handler::NetworkURL() const {
  std::shared_lock lock(mu_);
  return network_url_;
}

void Handler::StartChecksMirror(
    std::function<void(const std::string& device_ip, const std::string& line)> record,
    std::function<void(const std::string& device_ip, const std::string& state)> state) {
  checks_->StartMirror(ChecksRoutes::Mirror{std::move(record), std::move(state)});
}

void Handler::StopChecksMirror() { checks_->StopMirror(); }

sessions::State Handler::RegistrySnapshot() const { return sessions_->Snapshot(); }

std::optional<sessions::DeviceRecord> Handler::findHistoricalDevice(const std::string& id) const {
  return sessions_->Closed(id);
}

void Handler::handleStatus(ResponseWriter& w, Request&) {
  const sessions::State registry = sessions_->Snapshot();
  const std::optional<sessions::DeviceRecord>& current = registry.CurrentDevice;
  const std::string network_url = NetworkURL();
  int count = store_->Count();
  int64_t total = store_->TotalCount();
  std::string storage_error = store_->StorageError();
  const storage::Store::Backlog backlog = store_->WriteBacklog();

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
  writeHistoryItems(json, buildHistoryItems(registry.DeviceHistory));
  if (!network_url.empty()) {
    json.Key("network_url");
    json.String(network_url);
  }
  // What the last failed write of the event file said; absent while
  // recording works, so that the page can tell the user at once.
  if (!storage_error.empty()) {
    json.Key("storage_error");
    json.String(storage_error);
  }
  checks_->AppendStatus(json, current);
  // Events kept in memory until the disk takes their lines again, and those
  // that had to be let go because too many waited; absent while none.
  if (backlog.waiting > 0) {
    json.Key("events_waiting");
    json.Int(static_cast<int64_t>(backlog.waiting));
  }
  if (backlog.dropped > 0) {
    json.Key("events_dropped");
    json.Int(static_cast<int64_t>(backlog.dropped));
  }
  // Whether the open session's device answers; absent without one.
  if (std::optional<collector::DeviceStatusReport> device = sessions_->ReportDeviceStatus()) {
    WriteDeviceStatus(json, *device);
  }
  if (alarms_) alarms_->AppendStatus(json);
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleEvents(ResponseWriter& w, Request& r) {
  int limit = positiveLimit(r).value_or(kDefaultEventsLimit);
  writeJSON(w, 200, joinEventJson(store_->Recent(limit)));
}

void Handler::handleQRCode(ResponseWriter& w, Request&) {
  std::string url = NetworkURL();
  if (url.empty()) {
    WriteTextError(w, 503, "no network address available");
    return;
  }
  Result<std::string> png = RenderQRCodePNG(url);
  if (!png) {
    WriteTextError(w, 500, "failed to generate QR code");
    return;
  }
  w.SetHeader("Content-Type", "image/png");
  w.SetHeader("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  if (Status sent = w.Write(*png); !sent) {
    log::Warn("failed to write QR code response", {{"error", sent.error()}});
  }
}

void Handler::handleDeviceConnect(ResponseWriter& w, Request& r) {
  std::optional<DeviceRequest> request = DecodeDeviceRequest(r.body());
  if (!request) {
    WriteJsonError(w, 400, "invalid request body");
    return;
  }
  std::string_view trimmed = TrimSpace(request->IP);
  if (trimmed.empty()) {
    WriteJsonError(w, 400, "ip is required");
    return;
  }
  std::optional<DeviceTarget> target = ParseDeviceTarget(trimmed, request->Port);
  if (!target) {
    WriteJsonError(w, 400, "invalid ip address");
    return;
  }
  std::optional<std::string> label = DeviceTypeLabel(request->DeviceType);
  if (!label) {
    WriteJsonError(w, 400, "please select a device type");
    return;
  }
  // A port above the TCP range is passed on as it is, so that the
  // connection test reports it instead of polling another port.
  const int port = static_cast<int>(std::clamp<int64_t>(target->Port, 0, INT32_MAX));

  collector::SessionResult<sessions::DeviceRecord> record = sessions_->Connect(
      {.ip = target->host, .type = request->DeviceType, .port = port, .type_label = *label});
  if (!record) {
    writeSessionError(w, record.error());
    return;
  }
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("device_type");
  json.String(*label);
  json.Key("id");
  json.String(record->ID);
  json.Key("ip");
  json.String(record->IP);
  json.Key("message");
  json.String("Connected to " + *label + " at " + record->IP);
  json.Key("status");
  json.String("registered");
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleDeviceDisconnect(ResponseWriter& w, Request&) {
  collector::SessionResult<sessions::DeviceRecord> closed = sessions_->Disconnect();
  if (!closed) {
    writeSessionError(w, closed.error());
    return;
  }
  std::string body;
  JsonWriter json(&body);
  json.BeginObject();
  json.Key("event_count");
  json.Int(closed->EventCount);
  json.Key("id");
  json.String(closed->ID);
  json.Key("status");
  json.String("disconnected");
  json.EndObject();
  writeJSON(w, 200, body);
}

void Handler::handleDeviceHistory(ResponseWriter& w, Request&) {
  const sessions::State registry = sessions_->Snapshot();
  std::string body;
  JsonWriter json(&body);
  writeHistoryItems(json, buildHistoryItems(registry.DeviceHistory));
  writeJSON(w, 200, body);
}

void Handler::handleDeviceEvents(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = findHistoricalDevice(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, 404, "device not found");
    return;
  }
  int limit = positiveLimit(r).value_or(0);  // 0: every event
  SessionRead turn(w);
  if (!turn.admitted()) return turn.RefuseBusy(kReadsBusyText);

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
  // Each event is its line as the store's encoder writes it.
  Status read = storage::ForEachLastView(sessions_->FilePath(*record), limit, [&](const storage::EventLineView& event) {
    if (!first) block.push_back(',');
    first = false;
    block.append(event.line);
    if (block.size() < kEventsBlockBytes) return true;
    if (!sent) {
      w.SetHeader("Content-Type", "application/json");
      w.WriteHeader(200);
      sent = true;
    }
    written = turn.Send(&block);
    block.clear();
    return written.has_value() && !turn.Abandoned();
  });
  if (turn.Abandoned()) return;  // nobody waits for the rest
  if (!read) {
    if (!sent && IsNotFound(read.error())) {
      writeJSON(w, 200, "[]");
      return;
    }
    log::Warn("load device events", {{"error", read.error()}, {"device_id", record->ID}});
    // Once a block is out the status cannot change: the body stays
    // unfinished, which no client takes for a whole answer.
    if (!sent) WriteTextError(w, 500, "failed to load events");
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
  Status last = turn.Send(&block);
  if (last) last = w.Flush();
  if (!last) log::Warn("failed to write JSON response", {{"error", last.error()}});
}

void Handler::handleExportJSON(ResponseWriter& w, Request& r) {
  if (std::optional<ResolvedSession> session = resolver_.Resolve(SessionScope::kOpen, w, r)) {
    ExportJSON(w, session->path, "tessaline-events.json");
  }
}

void Handler::handleExportCSV(ResponseWriter& w, Request& r) {
  if (std::optional<ResolvedSession> session = resolver_.Resolve(SessionScope::kOpen, w, r)) {
    ExportCSV(w, session->path, "tessaline-events.csv");
  }
}

void Handler::handleDeviceExportJSON(ResponseWriter& w, Request& r) {
  if (std::optional<ResolvedSession> session = resolver_.Resolve(SessionScope::kClosed, w, r)) {
    ExportJSON(w, session->path, "tessaline-" + session->record.ID + ".json");
  }
}

void Handler::handleDeviceExportCSV(ResponseWriter& w, Request& r) {
  if (std::optional<ResolvedSession> session = resolver_.Resolve(SessionScope::kClosed, w, r)) {
    ExportCSV(w, session->path, "tessaline-" + session->record.ID + ".csv");
  }
}

}  // namespace linetally::handlers
