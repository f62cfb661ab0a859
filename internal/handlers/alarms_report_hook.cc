/*
 * Splices an "alarms" member into a session report built elsewhere. It reads the alarm file beside
 * the event file, writes the newest alarms and the file's counts as a separate JSON object, and
 * puts that object in just before the report's closing brace.
 */
#include "internal/handlers/alarms_report_hook.h"

#include <algorithm>

#include "internal/alarms/alarm_file.h"
#include "internal/base/json_writer.h"

namespace linetally::handlers {

std::string WithAlarms(std::string report, const sessions::DeviceRecord& record,
                       const std::string& event_file) {
  // A report that is empty or does not end in '}' comes back unchanged, and the file is not read.
  if (report.empty() || report.back() != '}') return report;
  Result<alarms::AlarmFileContents> contents =
      alarms::ReadAlarmFile(alarms::AlarmFilePath(event_file), record.ID);
  std::string part;
  JsonWriter json(&part);
  json.BeginObject();
  json.Key("alarms");
  json.BeginArray();
  int64_t active = 0;
  int64_t left_out = 0;
  int64_t skipped = 0;
  bool earlier_not_read = false;
  // When the read fails, the list stays empty and the counts stay at zero; only "error" carries
  // the reason.
  if (contents) {
    const std::vector<alarms::Alarm>& all = contents->alarms;
    // Only the last kMaxReportAlarms alarms are written. With 1500 alarms, first is 500, and those
    // 500 are added to the file's own left_out.
    const size_t first = all.size() > kMaxReportAlarms ? all.size() - kMaxReportAlarms : 0;
    for (size_t i = first; i < all.size(); ++i) alarms::WriteAlarm(json, all[i]);
    // The active count covers every alarm read, not only the ones listed.
    active =
        std::count_if(all.begin(), all.end(), [](const alarms::Alarm& a) { return a.active(); });
    left_out = contents->left_out + static_cast<int64_t>(first);
    skipped = contents->skipped_lines;
    earlier_not_read = contents->earlier_not_read;
  }
  json.EndArray();
  json.Key("active");
  json.Int(active);
  json.Key("left_out");
  json.Int(left_out);
  json.Key("earlier_not_read");
  json.Bool(earlier_not_read);
  json.Key("skipped_lines");
  json.Int(skipped);
  json.Key("error");
  if (contents) {
    json.Null();
  } else {
    json.String(contents.error().message());
  }
  json.EndObject();

  report.pop_back();
  // After the brace is popped, a bare "{" has size 1 and takes no comma; any other report gets a
  // comma before the new member.
  report.append(report.size() > 1 ? ",\"alarms\":" : "\"alarms\":");
  report.append(part);
  report.push_back('}');
  return report;
}

}  // namespace linetally::handlers
