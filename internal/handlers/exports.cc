#include "internal/handlers/exports.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/event_line.h"
#include "internal/handlers/responses.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"

namespace linetally::handlers {

namespace {

// Output is collected into blocks of about this size before it is written.
constexpr size_t kBlockSize = 256 * 1024;

void AppendInt(std::string* out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

Result<std::unique_ptr<storage::EventFileReader>> OpenForExport(ResponseWriter& w, const std::string& path) {
  auto reader = storage::EventFileReader::Open(path);
  if (!reader) WriteTextError(w, "no data to export", 404);
  return reader;
}

// The events of a file, one at a time. A line in the store's own form is
// handed out as its parts, to be copied; any other line that decodes is
// handed out as the decoded event. Reading ends at the end of the file or at
// a read failure (the download then ends with what was read).
//
// Lines are taken raw rather than checked by the reader first: a line in
// the store's own form always decodes, so checking it twice would only slow
// the downloads down; every other line is decided by the full decoder.
class EventLines {
 public:
  explicit EventLines(storage::EventFileReader* reader) : reader_(reader) {}

  // True with either *parts filled and *event null, or *event set.
  bool Next(EventLineParts* parts, const storage::Event** event) {
    for (;;) {
      std::string_view line;
      int64_t offset = 0;
      Result<bool> more = reader_->NextLine(&line, &offset);
      if (!more || !*more) return false;
      if (SplitEventLine(line, parts)) {
        *event = nullptr;
        return true;
      }
      std::optional<storage::Event> decoded = storage::DecodeEvent(line);
      if (!decoded) continue;
      event_ = std::move(*decoded);
      *event = &event_;
      return true;
    }
  }

 private:
  storage::EventFileReader* reader_;
  storage::Event event_;
};

// Sends the blocks of a download on a second thread while the next block
// is being made: sending (the socket's copy and waking the client) costs
// about a quarter of a download's time. The writer is used by one thread at
// a time: the sending thread between the hand-over of a block and the end
// of its send, the calling thread only after Finish. Without a thread to be
// had, blocks are sent on the calling thread.
class BlockSender {
 public:
  explicit BlockSender(ResponseWriter& w) : w_(w) {
    try {
      thread_ = std::jthread([this] { Run(); });
    } catch (const std::system_error&) {
      // Sent on the calling thread instead.
    }
  }

  ~BlockSender() { (void)Finish(); }

  BlockSender(const BlockSender&) = delete;
  BlockSender& operator=(const BlockSender&) = delete;

  // Hands *block over to be sent and leaves an empty block in its place
  // (the one sent before, so that both keep their capacity). False when a
  // send has failed: the download is over.
  bool Send(std::string* block) {
    if (!thread_.joinable()) {
      status_ = w_.Write(*block);
      block->clear();
      return static_cast<bool>(status_);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !has_pending_; });
    if (!status_) return false;
    std::swap(pending_, *block);
    block->clear();
    has_pending_ = true;
    cv_.notify_all();
    return true;
  }

  // Waits until every block handed over has been sent; the first failure.
  Status Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
      }
      thread_.join();
    }
    return status_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return has_pending_ || done_; });
      if (!has_pending_) return;
      lock.unlock();
      // No block is handed over after a failed send.
      Status sent = w_.Write(pending_);
      lock.lock();
      status_ = sent;
      has_pending_ = false;
      cv_.notify_all();
    }
  }

  ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;       // the block being sent
  bool has_pending_ = false;  // pending_ is handed over and not yet sent
  bool done_ = false;         // no more blocks will come
  Status status_ = Ok();
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace

std::string ContentDisposition(std::string_view name) {
  return "attachment; filename=" + QuoteText(name);
}

void AppendJsonExportElement(std::string* out, const storage::Event& event) {
  JsonWriter json(out, JsonWriter::Style::kIndented, /*base_depth=*/1);
  storage::WriteEvent(json, event);
}

void AppendCsvRecord(std::string* out, const storage::Event& event) {
  std::string data;
  AppendCsvRecord(out, event, &data);
}

void AppendCsvRecord(std::string* out, const storage::Event& event, std::string* scratch) {
  AppendInt(out, event.ID);
  out->push_back(',');
  // RFC 3339 texts hold no character that needs quoting.
  AppendRFC3339(out, event.Timestamp);
  out->push_back(',');
  AppendCsvField(out, event.DeviceIP);
  out->push_back(',');
  AppendCsvField(out, event.Command);
  out->append(event.Success ? ",true," : ",false,");
  if (event.Data.empty()) {
    out->append("null");
  } else {
    // A JSON object always holds double quotes, so it is always quoted.
    scratch->clear();
    storage::AppendEventDataJSON(scratch, event.Data);
    AppendCsvField(out, *scratch);
  }
  out->push_back(',');
  AppendCsvField(out, event.Error);
  out->push_back('\n');
}

void exportJSON(ResponseWriter& w, const std::string& path, std::string_view name) {
  auto reader = OpenForExport(w, path);
  if (!reader) return;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Disposition", ContentDisposition(name));
  w.WriteHeader(200);

  std::string block;
  block.reserve(kBlockSize + 4096);
  bool first = true;
  bool sending = true;
  BlockSender sender(w);
  EventLines lines(reader->get());
  EventLineParts parts;
  const storage::Event* event = nullptr;
  while (lines.Next(&parts, &event)) {
    block.append(first ? "[\n  " : ",\n  ");
    first = false;
    if (event == nullptr) {
      AppendJsonExportElement(&block, parts);
    } else {
      AppendJsonExportElement(&block, *event);
    }
    if (block.size() >= kBlockSize) {
      sending = sender.Send(&block);
      if (!sending) break;
    }
  }
  if (sending) {
    block.append(first ? "[]\n" : "\n]\n");
    (void)sender.Send(&block);
  }
  Status written = sender.Finish();
  if (!written) log::Warn("failed to write JSON export", {{"error", written.error()}});
}

void exportCSV(ResponseWriter& w, const std::string& path, std::string_view name) {
  auto reader = OpenForExport(w, path);
  if (!reader) return;
  w.SetHeader("Content-Type", "text/csv");
  w.SetHeader("Content-Disposition", ContentDisposition(name));
  w.WriteHeader(200);

  std::string block;
  block.reserve(kBlockSize + 4096);
  block.append(kCsvHeader);
  std::string scratch;
  BlockSender sender(w);
  EventLines lines(reader->get());
  EventLineParts parts;
  const storage::Event* event = nullptr;
  while (lines.Next(&parts, &event)) {
    if (event == nullptr) {
      AppendCsvRecord(&block, parts);
    } else {
      AppendCsvRecord(&block, *event, &scratch);
    }
    // A client that went away simply cuts the download short.
    if (block.size() >= kBlockSize && !sender.Send(&block)) return;
  }
  (void)sender.Send(&block);
  (void)sender.Finish();
}

}  // namespace linetally::handlers
