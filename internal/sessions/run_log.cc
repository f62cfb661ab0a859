/*
 * Appends start and stop lines to runs.jsonl and reads back the starts that fall in a time range.
 * Each write opens the log for appending, writes one line and syncs it. Reading streams the file
 * in fixed-size pieces and rebuilds lines that cross piece borders. It also tracks whether the
 * last readable line was a stop, so each kept start can tell whether the run before it ended in
 * order.
 */
#include "internal/sessions/run_log.h"

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/platform.h"

namespace linetally::sessions {
namespace {

std::string logPath(const std::string& state_dir) { return state_dir + "/" + kRunLogName; }

// The line is built by hand; the kind passed here is only "start" or "stop".
Status append(const std::string& state_dir, std::string_view kind, const Time& at) {
  std::string line =
      "{\"run\":\"" + std::string(kind) + "\",\"time\":\"" + FormatRFC3339Nano(at) + "\"}\n";
  Result<platform::File> file = platform::File::OpenAppend(logPath(state_dir), 0644);
  if (!file) return Fail(Wrap("open run log", file.error()));
  if (Status written = file->Write(line); !written)
    return Fail(Wrap("write run log", written.error()));
  if (Status synced = file->SyncData(); !synced) return Fail(Wrap("sync run log", synced.error()));
  return Ok();
}

// The text of member `key` in one of the log's own lines; empty when absent.
std::string_view member(std::string_view line, std::string_view key) {
  // Matches only the compact form the log writes, "key":"value" with no spaces; the value ends at
  // the next quote.
  std::string needle = "\"" + std::string(key) + "\":\"";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  size_t end = line.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : line.substr(at, end - at);
}

bool before(const Time& a, const Time& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

}  // namespace

Status NoteRunStart(const std::string& state_dir, const Time& at) {
  return append(state_dir, "start", at);
}
Status NoteRunStop(const std::string& state_dir, const Time& at) {
  return append(state_dir, "stop", at);
}

Result<RunStarts> RunStartsBetween(const std::string& state_dir, const Time& from, const Time& to) {
  RunStarts runs;
  Result<platform::File> file = platform::File::OpenRead(logPath(state_dir));
  if (!file) {
    if (IsNotFound(file.error())) return runs;
    return Fail(Wrap("read run log", file.error()));
  }
  bool stopped = true;  // the first start follows no run
  auto take = [&](std::string_view line) {
    std::string_view kind = member(line, "run");
    std::optional<Time> at = ParseRFC3339(std::string(member(line, "time")));
    // A line without a readable time is ignored entirely: it neither sets first_line nor changes
    // stopped.
    if (!at) return;
    if (!runs.first_line) runs.first_line = *at;
    if (kind == "stop") {
      stopped = true;
    } else if (kind == "start") {
      // Both bounds are inclusive. Starts outside the range still clear stopped, so a later start
      // in range is judged correctly. For example, start, stop, start gives the second start
      // after_ordered_stop true, while start, start gives false.
      if (!before(*at, from) && !before(to, *at)) {
        if (runs.starts.size() < kMaxRunStartsKept) {
          runs.starts.push_back(RunStart{*at, stopped});
        } else {
          ++runs.not_kept;
        }
      }
      stopped = false;
    }
  };
  std::vector<char> piece(kRunLogPieceBytes);
  std::string line;       // the line begun in an earlier piece
  bool too_long = false;  // the line begun is passed over to its end
  for (;;) {
    Result<size_t> got = file->Read(piece.data(), piece.size());
    if (!got) return Fail(Wrap("read run log", got.error()));
    if (*got == 0) break;
    std::string_view rest(piece.data(), *got);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // Checked before appending, so a long line is never held. For example, 1000 bytes held plus
      // a 100-byte part exceeds 1024, and the rest up to the next line feed is skipped.
      if (!too_long && line.size() + part.size() > kMaxRunLogLineBytes) {
        too_long = true;
        line.clear();
      }
      // No line feed remains in this piece, so the part is kept for the next piece to finish.
      if (end == std::string_view::npos) {
        if (!too_long) line.append(part);
        break;
      }
      if (!too_long) {
        if (line.empty()) {
          take(part);
        } else {
          line.append(part);
          take(line);
        }
      }
      line.clear();
      too_long = false;
    }
  }
  if (!too_long && !line.empty()) take(line);  // the last line, without its end
  return runs;
}

}  // namespace linetally::sessions
