// The alarms' part of a session's report: every alarm recorded in the
// session's alarm file, in the order they started, each with its rule, the
// rule's figure, what was seen, its start, acknowledgement (who, when) and
// end, added to the report as the member "alarms":
//   {"alarms":[{...},...],"active":N,"left_out":N,"earlier_not_read":false,
//    "skipped_lines":N,"error":null}
// "left_out" counts older alarms not listed (kMaxReportAlarms, kMaxAlarmsRead),
// "earlier_not_read" tells that the file was too long to be read from its
// start (older alarms may be missing), "error" says why the file could not
// be read.
// Thread-safe functions.

#ifndef LINETALLY_INTERNAL_HANDLERS_ALARMS_REPORT_HOOK_H_
#define LINETALLY_INTERNAL_HANDLERS_ALARMS_REPORT_HOOK_H_

#include <cstddef>
#include <string>

#include "internal/sessions/registry.h"

namespace linetally::handlers {

// Alarms listed in one report: more than a printed report can usefully
// carry; the newest are listed.
inline constexpr size_t kMaxReportAlarms = 1000;

// `report` (one JSON object) with "alarms" added as its last member, read
// from the alarm file beside `event_file`, the event file of `record`.
std::string WithAlarms(std::string report, const sessions::DeviceRecord& record,
                       const std::string& event_file);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_ALARMS_REPORT_HOOK_H_
