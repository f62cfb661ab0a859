// The status answer's "device_status" member: whether the open session's
// device answers, as the collector's polls decided it (collector/
// device_status.h), for the page to show "Online", "Not answering since
// HH:MM:SS" or "No data since HH:MM:SS":
//   "device_status": {
//     "state":            "online" | "not_answering" | "no_data" | "waiting",
//     "since":            not_answering: when the first unanswered poll was
//                         sent (fixed until an answer); no_data: the newest
//                         poll result; absent otherwise,
//     "last_answer":      the newest answered poll's end; absent when none,
//     "error":            not_answering after a failed poll: its text,
//     "interval_seconds": the poll interval,
//     "checked_at":       the server's time of this answer (ages of values
//                         are counted against it, not the browser's clock)
//   }
// Times are RFC 3339 in UTC. Thread-safe: a pure function.

#ifndef LINETALLY_INTERNAL_HANDLERS_DEVICE_STATUS_JSON_H_
#define LINETALLY_INTERNAL_HANDLERS_DEVICE_STATUS_JSON_H_

#include "internal/base/json_writer.h"
#include "internal/collector/device_status.h"

namespace linetally::handlers {

// Writes the "device_status" key and its object.
void WriteDeviceStatus(JsonWriter& json, const collector::DeviceStatusReport& report);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_DEVICE_STATUS_JSON_H_
