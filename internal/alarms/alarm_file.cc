/*
 * Encodes each step of an alarm as one JSON line and folds a file of such lines back into alarms.
 * AlarmStepLine builds one line. AppendAlarmLines adds a batch, first ending any half line left at
 * the file's end, then syncs the data, and also the directory when the file was new. ReadAlarmFile
 * reads at most the last kMaxAlarmFileBytesRead bytes and hands them to ParseAlarmFile.
 * ParseAlarmFile decodes each line with decodeStep and merges the steps into Alarm records keyed
 * by id. A line that fails to decode is counted, not fatal.
 */
#include "internal/alarms/alarm_file.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"
#include "internal/storage/companion_file.h"

namespace linetally::alarms {
namespace {

namespace dom = simdjson::dom;

// The text of a line's "step" member; decodeStep accepts exactly these three. The return after the
// switch only covers a value outside the enum.
const char* stepName(AlarmStep step) {
  switch (step) {
    case AlarmStep::kStarted:
      return "started";
    case AlarmStep::kAcknowledged:
      return "acknowledged";
    case AlarmStep::kEnded:
      return "ended";
  }
  return "started";
}

// One decoded line.
struct StepLine {
  int64_t alarm = 0;
  AlarmStep step = AlarmStep::kStarted;
  Time time;
  // Set only for a started step, and then never null: decodeStep rejects a start whose code
  // FindRule does not know.
  const RuleSpec* rule = nullptr;  // started
  // Present only when the rule has a unit and the line held a finite number.
  std::optional<double> figure;    // started
  std::string text;                // started: what was seen; acknowledged: by whom
};

// Returns nothing for any line that is not a JSON object, lacks a positive alarm id, a step text
// or an RFC 3339 time, or names an unknown step. It also returns nothing for a start with an
// unknown rule and for an acknowledgement without a "by" text. The caller's parser is reused
// across lines, and exceptions become nothing.
std::optional<StepLine> decodeStep(dom::parser& parser, std::string_view line) {
  try {
    dom::element doc;
    dom::object object;
    if (parser.parse(line.data(), line.size()).get(doc) || doc.get_object().get(object))
      return std::nullopt;
    StepLine out;
    std::string_view step, time, rule, text, by;
    int64_t id = 0;
    if (object["alarm"].get_int64().get(id) || id <= 0) return std::nullopt;
    if (object["step"].get_string().get(step) || object["time"].get_string().get(time))
      return std::nullopt;
    std::optional<Time> at = ParseRFC3339(time);
    if (!at) return std::nullopt;
    out.alarm = id;
    out.time = *at;
    if (step == "started") {
      out.step = AlarmStep::kStarted;
      if (object["rule"].get_string().get(rule)) return std::nullopt;
      out.rule = FindRule(rule);
      if (out.rule == nullptr) return std::nullopt;
      // "text" is optional on a start: when it is missing or not a text, the text stays empty and
      // the line is still kept.
      if (!object["text"].get_string().get(text)) out.text = std::string(text);
      double figure = 0;
      // A figure that is missing, not a number or not finite leaves `figure` unset instead of
      // rejecting the line.
      if (!out.rule->unit.empty() && !object["figure"].get_double().get(figure) &&
          std::isfinite(figure)) {
        out.figure = figure;
      }
    } else if (step == "acknowledged") {
      out.step = AlarmStep::kAcknowledged;
      if (object["by"].get_string().get(by)) return std::nullopt;
      out.text = std::string(by);
    } else if (step == "ended") {
      // An end carries only the id and the time.
      out.step = AlarmStep::kEnded;
    } else {
      return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string AlarmFilePath(std::string_view event_file_path) {
  return storage::CompanionFilePath(event_file_path, "alarms-");
}

// The "time" member is the step's own time: the start, acknowledged_at or ended. The last two fall
// back to the start when unset, so every line carries a time that decodeStep accepts.
std::string AlarmStepLine(AlarmStep step, const Alarm& alarm) {
  std::string line;
  JsonWriter json(&line);
  json.BeginObject();
  json.Key("alarm");
  json.Int(alarm.id);
  json.Key("step");
  json.String(stepName(step));
  json.Key("time");
  switch (step) {
    case AlarmStep::kStarted:
      json.String(FormatRFC3339Nano(alarm.started));
      json.Key("rule");
      // The rule code written here is the one FindRule maps back to the kind when the line is
      // read.
      json.String(SpecOf(alarm.kind).code);
      if (alarm.figure) {
        json.Key("figure");
        // Written raw, so it is a bare JSON number ("%.10g"), which decodeStep reads with
        // get_double.
        json.Raw(FigureText(*alarm.figure));
      }
      json.Key("text");
      json.String(alarm.text);
      break;
    case AlarmStep::kAcknowledged:
      json.String(FormatRFC3339Nano(alarm.acknowledged_at.value_or(alarm.started)));
      json.Key("by");
      json.String(alarm.acknowledged_by);
      break;
    case AlarmStep::kEnded:
      json.String(FormatRFC3339Nano(alarm.ended.value_or(alarm.started)));
      break;
  }
  json.EndObject();
  return line;
}

AlarmFileContents ParseAlarmFile(std::string_view bytes, const std::string& session, bool cut) {
  AlarmFileContents out;
  // Judged on all the bytes, before a cut removes the first line, so it describes the real end of
  // the file.
  out.ends_mid_line = !bytes.empty() && bytes.back() != '\n';
  if (cut) {
    // The first line may be the tail of one that began before the bytes.
    const size_t first_end = bytes.find('\n');
    // Drops everything through the first line feed; bytes with no line feed at all are dropped
    // whole. Example: "...tail\"}\n{\"alarm\":4,...}\n" starts parsing at {"alarm":4.
    bytes.remove_prefix(first_end == std::string_view::npos ? bytes.size() : first_end + 1);
  }
  dom::parser parser;
  std::vector<Alarm> alarms;
  std::map<int64_t, size_t> index;  // alarm id -> its place in `alarms`
  size_t pos = 0;
  // The final piece without a line feed is parsed too; a crash's half line then fails to decode
  // and is counted in skipped_lines.
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    // When end is bytes.size(), pos passes the end and the loop stops.
    pos = end + 1;
    // Tolerates CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<StepLine> step;
    // An over-long line is never handed to the parser; it counts as skipped.
    if (line.size() <= kMaxAlarmLineBytes) step = decodeStep(parser, line);
    if (!step) {
      ++out.skipped_lines;
      continue;
    }
    // `index` gives each id's place in `alarms`, which stays in the order of the start lines.
    auto found = index.find(step->alarm);
    if (step->step == AlarmStep::kStarted) {
      if (found != index.end()) continue;  // a start written twice: the first counts
      Alarm alarm;
      alarm.id = step->alarm;
      alarm.kind = step->rule->kind;
      alarm.session = session;
      alarm.figure = step->figure;
      alarm.text = std::move(step->text);
      alarm.started = step->time;
      index.emplace(alarm.id, alarms.size());
      alarms.push_back(std::move(alarm));
      continue;
    }
    if (found == index.end()) continue;  // its start was cut off, or lost to a crash
    Alarm& alarm = alarms[found->second];
    // A later acknowledgement or end of the same alarm overwrites the earlier one.
    if (step->step == AlarmStep::kAcknowledged) {
      alarm.acknowledged_at = step->time;
      alarm.acknowledged_by = std::move(step->text);
    } else {
      alarm.ended = step->time;
    }
  }
  // Keeps the newest starts. Example: 10250 alarms give left_out 250, and the first 250 are
  // erased. `index` is stale after this but is no longer used.
  if (alarms.size() > kMaxAlarmsRead) {
    out.left_out = static_cast<int64_t>(alarms.size() - kMaxAlarmsRead);
    alarms.erase(alarms.begin(), alarms.end() - static_cast<std::ptrdiff_t>(kMaxAlarmsRead));
  }
  out.alarms = std::move(alarms);
  return out;
}

Result<AlarmFileContents> ReadAlarmFile(const std::string& path, const std::string& session) {
  Result<platform::File> file = platform::File::OpenRead(path);
  if (!file) {
    // A missing file is not an error: it reads as no alarms.
    if (IsNotFound(file.error())) return AlarmFileContents{};
    return Fail(Wrap("read alarm record", file.error()));
  }
  Result<int64_t> size = file->Size();
  if (!size) return Fail(Wrap("read alarm record", size.error()));
  if (*size == 0) {
    // Nothing to read in an empty file; a folder in the file's place has no
    // size on some systems and must fail as it does where it has one.
    char probe;
    // The probe exists only to surface a read error; a successful read of zero bytes is ignored.
    Result<size_t> n = file->ReadAt(&probe, 1, 0);
    if (!n) return Fail(Wrap("read alarm record", n.error()));
  }
  // Example: a 10,000,000-byte file gives from = 10,000,000 - 8,388,608 = 1,611,392, so 8,388,608
  // bytes are read and the parse is told the bytes are cut.
  const int64_t from = std::max<int64_t>(0, *size - kMaxAlarmFileBytesRead);
  std::string bytes(static_cast<size_t>(*size - from), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    Result<size_t> n =
        file->ReadAt(bytes.data() + got, bytes.size() - got, from + static_cast<int64_t>(got));
    if (!n) return Fail(Wrap("read alarm record", n.error()));
    // Reads may return fewer bytes than asked, so the loop continues from `got`. resize then drops
    // any part that was never filled.
    if (*n == 0) break;  // cut back while we read
    got += *n;
  }
  bytes.resize(got);
  (void)file->Close();
  // Passing from > 0 as `cut` makes the parse drop the partial first line.
  AlarmFileContents contents = ParseAlarmFile(bytes, session, from > 0);
  contents.earlier_not_read = from > 0;
  return contents;
}

// Builds the whole batch in one buffer so it goes out in a single Write. `created` becomes true
// only when OpenRead reported not-found. Any other open error leaves it false, and OpenAppend then
// reports that error.
Status AppendAlarmLines(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return Ok();
  std::string bytes;
  // A crash's half line at the end stays a line of its own.
  bool created = false;
  if (Result<platform::File> reader = platform::File::OpenRead(path); reader) {
    Result<int64_t> size = reader->Size();
    char last = '\n';
    if (size && *size > 0) {
      // If Size or ReadAt fails, no leading line feed is added and the lines are appended as they
      // are.
      if (Result<size_t> n = reader->ReadAt(&last, 1, *size - 1); n && *n == 1 && last != '\n') {
        bytes.push_back('\n');
      }
    }
    (void)reader->Close();
  } else {
    created = IsNotFound(reader.error());
  }
  for (const std::string& line : lines) {
    bytes.append(line);
    bytes.push_back('\n');
  }
  Result<platform::File> file = platform::File::OpenAppend(path, kAlarmFileMode);
  if (!file) return Fail(Wrap("write alarm record", file.error()));
  Status written = file->Write(bytes);
  // The data is synced only after a write succeeds, and Close runs either way. A write error is
  // reported ahead of a close error.
  if (written) written = file->SyncData();
  Status closed = file->Close();
  if (!written) return Fail(Wrap("write alarm record", written.error()));
  if (!closed) return Fail(Wrap("write alarm record", closed.error()));
  // The new file's name is on the disk too.
  if (created) {
    // Syncs the parent directory so the new file's directory entry also reaches the disk.
    if (Status synced = platform::SyncDir(platform::DirName(path)); !synced) {
      return Fail(Wrap("write alarm record", synced.error()));
    }
  }
  return Ok();
}

}  // namespace linetally::alarms
