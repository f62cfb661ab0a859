#include "internal/handlers/dashboard_routes.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/event_line.h"
#include "internal/handlers/exports.h"
#include "internal/handlers/gzip_body.h"
#include "internal/handlers/responses.h"
#include "internal/handlers/series.h"
#include "internal/handlers/session_report.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"
#include "internal/storage/store.h"

namespace linetally::handlers {
namespace {

// Output is collected into blocks of about this size before it is written.
constexpr size_t kBlockSize = 256 * 1024;

// The "command" member of an event line in the store's form, without
// decoding it; empty when the line is in another form.
std::string_view CommandOf(std::string_view json) {
  constexpr std::string_view kKey = "\"command\":\"";
  size_t at = json.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  size_t end = json.find('"', at);
  if (end == std::string_view::npos) return {};
  return json.substr(at, end - at);
}

bool SuccessOf(std::string_view json) { return json.find("\"success\":true") != std::string_view::npos; }

ReportSession SessionOf(const sessions::DeviceRecord& record) {
  return ReportSession{record.ID, record.IP, record.Type, record.ConnectedAt, record.DisconnectedAt};
}

// Sends the blocks of a download on a second thread while the next block
// is made, so that the socket's copy does not hold up the making. The
// writer is used by one thread at a time: the sender between the hand-over
// of a block and the end of its send, the caller only after Finish. Without
// a thread to be had, blocks are sent on the calling thread.
class BackgroundSender {
 public:
  explicit BackgroundSender(ResponseWriter& w) : w_(w) {
    try {
      thread_ = std::jthread([this] { Run(); });
    } catch (const std::system_error&) {
      // Sent on the calling thread instead.
    }
  }
  ~BackgroundSender() { Finish(); }

  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // Hands *block over and leaves an empty one in its place. False once a
  // send has failed: the download is over.
  bool Send(std::string* block) {
    if (!thread_.joinable()) {
      bool sent = static_cast<bool>(w_.Write(*block));
      block->clear();
      return sent;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !pending_; });
    if (failed_) return false;
    std::swap(block_, *block);
    block->clear();
    pending_ = true;
    cv_.notify_all();
    return true;
  }

  // Waits until every block handed over has been sent.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void Run() {
    try {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return pending_ || done_; });
        if (!pending_) return;
        lock.unlock();
        bool sent = static_cast<bool>(w_.Write(block_));
        lock.lock();
        failed_ = failed_ || !sent;
        pending_ = false;
        cv_.notify_all();
      }
    } catch (const std::exception& e) {
      log::Error("download sender failed", {{"error", std::string(e.what())}});
      std::lock_guard lock(mu_);
      failed_ = true;
      pending_ = false;
      cv_.notify_all();
    }
  }

  ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string block_;     // the block being sent
  bool pending_ = false;  // block_ is handed over and not yet sent
  bool failed_ = false;
  bool done_ = false;
  std::jthread thread_;  // last: starts once the members above exist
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
  router.Handle("GET /api/report", route(&DashboardRoutes::handleReport));
  router.Handle("GET /api/devices/{id}/report", route(&DashboardRoutes::handleDeviceReport));
}

void DashboardRoutes::handleSeries(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  if (!record) {
    WriteTextError(w, "no active device", 404);
    return;
  }
  SeriesBuilder series(record->Type);
  EventLineParts parts;
  for (const storage::StoredEventPtr& stored : store_->Recent(0)) {
    const std::string& line = stored->json;
    if (!series.Wants(CommandOf(line), SuccessOf(line))) continue;
    // The store's own lines are read in place; any other is decoded.
    std::optional<Time> timestamp;
    if (SplitEventLine(line, &parts) && (timestamp = ParseRFC3339(parts.timestamp))) {
      series.Add(parts, *timestamp);
    } else if (std::optional<storage::Event> event = storage::DecodeEvent(line)) {
      series.Add(*event);
    }
  }
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  WriteMaybeCompressed(w, r, series.Finish());
}

void DashboardRoutes::handleDeviceSeries(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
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
    WriteTextError(w, "no data to export", 404);
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  WriteMaybeCompressed(w, r, series.Finish());
}

void DashboardRoutes::handleExportColumns(ResponseWriter& w, Request&) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, "no active device to export", 404);
    return;
  }
  exportColumns(w, path, *record);
}

void DashboardRoutes::handleDeviceExportColumns(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
    return;
  }
  exportColumns(w, sessions_->FilePath(*record), *record);
}

void DashboardRoutes::handleReport(ResponseWriter& w, Request&) {
  std::optional<sessions::DeviceRecord> record = sessions_->Current();
  std::string path = store_->FilePath();
  if (!record || path.empty()) {
    WriteTextError(w, "no active device", 404);
    return;
  }
  writeReport(w, path, *record);
}

void DashboardRoutes::handleDeviceReport(ResponseWriter& w, Request& r) {
  std::optional<sessions::DeviceRecord> record = sessions_->Closed(r.PathValue("id"));
  if (!record) {
    WriteTextError(w, "device not found", 404);
    return;
  }
  writeReport(w, sessions_->FilePath(*record), *record);
}

void exportColumns(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record) {
  auto reader = storage::EventFileReader::Open(path);
  if (!reader) {
    WriteTextError(w, "no data to export", 404);
    return;
  }
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition",
              ContentDisposition(ColumnsFileName(record.Type, record.IP, record.ConnectedAt)));
  w.WriteHeader(200);

  ColumnsCsv csv(record.Type);
  std::string block;
  block.reserve(kBlockSize + 8192);
  block.append(kUtf8Bom);
  csv.AppendHeader(&block);
  EventLineParts parts;
  BackgroundSender sender(w);
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    Result<bool> more = (*reader)->NextLine(&line, &offset);
    if (!more || !*more) break;
    // A line in the store's own form is copied from; any other is decoded.
    std::optional<Time> timestamp;
    if (SplitEventLine(line, &parts) && (timestamp = ParseRFC3339(parts.timestamp))) {
      csv.AppendRecord(&block, parts, *timestamp);
    } else if (std::optional<storage::Event> event = storage::DecodeEvent(line)) {
      csv.AppendRecord(&block, *event);
    } else {
      continue;
    }
    // A client that went away simply cuts the download short.
    if (block.size() >= kBlockSize && !sender.Send(&block)) return;
  }
  (void)sender.Send(&block);
  sender.Finish();
}

void writeReport(ResponseWriter& w, const std::string& path, const sessions::DeviceRecord& record) {
  ReportBuilder report(SessionOf(record));
  auto reader = storage::EventFileReader::Open(path);
  if (reader) {
    EventLineParts parts;
    for (;;) {
      std::string_view line;
      int64_t offset = 0;
      Result<bool> more = (*reader)->NextLine(&line, &offset);
      if (!more || !*more) break;
      // The store's own lines are read in place; any other is decoded.
      std::optional<Time> timestamp;
      if (SplitEventLine(line, &parts) && (timestamp = ParseRFC3339(parts.timestamp))) {
        report.Add(parts, *timestamp);
      } else if (std::optional<storage::Event> event = storage::DecodeEvent(line)) {
        report.Add(*event);
      }
    }
  } else if (!IsNotFound(reader.error())) {
    WriteTextError(w, "no data to export", 404);
    return;
  }
  writeJSON(w, 200, report.Finish());
}

}  // namespace linetally::handlers
