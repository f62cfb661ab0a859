#include "internal/sessions/run_log.h"

#include <optional>
#include <string_view>

#include "internal/base/platform.h"

namespace linetally::sessions {
namespace {

std::string logPath(const std::string& state_dir) { return state_dir + "/" + kRunLogName; }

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
  Result<std::string> content = platform::ReadFile(logPath(state_dir));
  if (!content) {
    if (IsNotFound(content.error())) return runs;
    return Fail(Wrap("read run log", content.error()));
  }
  std::string_view rest = *content;
  bool stopped = true;  // the first start follows no run
  for (size_t lines = 0; !rest.empty() && lines < kMaxRunLogLines; ++lines) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::string_view kind = member(line, "run");
    std::optional<Time> at = ParseRFC3339(std::string(member(line, "time")));
    if (!at) continue;
    if (!runs.first_line) runs.first_line = *at;
    if (kind == "stop") {
      stopped = true;
    } else if (kind == "start") {
      if (!before(*at, from) && !before(to, *at)) runs.starts.push_back(RunStart{*at, stopped});
      stopped = false;
    }
  }
  return runs;
}

}  // namespace linetally::sessions
