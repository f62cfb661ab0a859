#include "internal/handlers/exports.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/event_line.h"
#include "internal/handlers/http.h"
#include "internal/storage/event.h"
#include "internal/storage/event_file.h"

namespace linetally::handlers {

namespace {

// Output is collected into blocks of about this size; each block is sent in
// the background while the next is made, so a download holds two.
constexpr size_t kBlockSize = 128 * 1024;

void AppendInt(std::string* out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

// Downloads made at once. Each holds about half a MiB, the socket buffers
// and the CPU while it runs, so a crowd of clients that request downloads
// and never read them must not take all of that from the others.
constexpr int kMaxRunningDownloads = 32;
// How long a download waits for its turn before it is refused with 503.
constexpr std::chrono::seconds kDownloadTurnWait{60};
// How often a waiting download looks whether its client is still there.
constexpr std::chrono::seconds kDownloadTurnCheck{1};

// The turns of the downloads: a counting semaphore whose waiters give up
// when their client leaves, the server shuts down or the wait is too long.
class DownloadTurns {
 public:
  bool Take(ResponseWriter& w) {
    auto give_up = std::chrono::steady_clock::now() + kDownloadTurnWait;
    std::unique_lock lock(mu_);
    while (running_ >= kMaxRunningDownloads) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      cv_.wait_for(lock, kDownloadTurnCheck);
      if (running_ < kMaxRunningDownloads) break;
      lock.unlock();
      bool done = w.Done();
      lock.lock();
      if (done) return false;
    }
    ++running_;
    return true;
  }

  void Give() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

DownloadTurns& Turns() {
  static DownloadTurns* turns = new DownloadTurns();
  return *turns;
}

// A download's turn, given back on every way out.
class Turn {
 public:
  explicit Turn(ResponseWriter& w) : taken_(Turns().Take(w)) {}
  ~Turn() {
    if (taken_) Turns().Give();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool taken() const { return taken_; }
  void Give() {
    if (taken_) Turns().Give();
    taken_ = false;
  }
  bool Retake(ResponseWriter& w) {
    if (!taken_) taken_ = Turns().Take(w);
    return taken_;
  }

 private:
  bool taken_;
};

Result<std::unique_ptr<storage::EventFileReader>> OpenForExport(ResponseWriter& w, const std::string& path) {
  auto reader = storage::EventFileReader::Open(path);
  if (!reader) WriteTextError(w, "no data to export", 404);
  return reader;
}

// A block the client has not taken within this time marks the download as
// stalled: it gives its turn to another download until the block is out.
constexpr std::chrono::seconds kStallGrace{1};
// Stalled downloads held at once (about half a MiB each); a download that
// stalls beyond them is ended.
constexpr int kMaxStalledDownloads = 64;

std::atomic<int>& StalledDownloads() {
  static std::atomic<int> count{0};
  return count;
}

// Sends one block of a download. While the client does not take the block
// before it, the download waits without its turn.
Status SendInTurn(ResponseWriter& w, Turn& turn, std::string* block) {
  if (w.BlockSentWithin(kStallGrace)) return w.SendBlock(block);
  if (StalledDownloads().fetch_add(1) >= kMaxStalledDownloads) {
    StalledDownloads().fetch_sub(1);
    return Fail(Error("too many stalled downloads"));
  }
  turn.Give();
  Status sent = w.SendBlock(block);
  StalledDownloads().fetch_sub(1);
  if (sent && !turn.Retake(w)) return Fail(Error("no turn for the download"));
  return sent;
}

void RefuseBusy(ResponseWriter& w) { WriteTextError(w, "too many downloads at once, try again later", 503); }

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
  // The turn comes first: a download waiting for it holds no reader.
  Turn turn(w);
  if (!turn.taken()) return RefuseBusy(w);
  auto reader = OpenForExport(w, path);
  if (!reader) return;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Disposition", ContentDisposition(name));
  w.WriteHeader(200);

  std::string block;
  block.reserve(kBlockSize + 4096);
  bool first = true;
  Status written = Ok();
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
      written = SendInTurn(w, turn, &block);
      if (!written) break;
    }
  }
  if (written) {
    block.append(first ? "[]\n" : "\n]\n");
    written = w.SendBlock(&block);
    if (written) written = w.Flush();
  }
  if (!written) log::Warn("failed to write JSON export", {{"error", written.error()}});
}

void exportCSV(ResponseWriter& w, const std::string& path, std::string_view name) {
  // The turn comes first: a download waiting for it holds no reader.
  Turn turn(w);
  if (!turn.taken()) return RefuseBusy(w);
  auto reader = OpenForExport(w, path);
  if (!reader) return;
  w.SetHeader("Content-Type", "text/csv");
  w.SetHeader("Content-Disposition", ContentDisposition(name));
  w.WriteHeader(200);

  std::string block;
  block.reserve(kBlockSize + 4096);
  block.append(kCsvHeader);
  std::string scratch;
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
    if (block.size() >= kBlockSize && !SendInTurn(w, turn, &block)) return;
  }
  if (w.SendBlock(&block)) (void)w.Flush();
}

}  // namespace linetally::handlers
