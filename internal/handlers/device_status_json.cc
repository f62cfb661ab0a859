/*
 * Writes a collector's device status report as the "device_status" JSON member: the state name and
 * checked_at always, since, last_answer and error only when present, and the poll interval in
 * whole seconds.
 */
#include "internal/handlers/device_status_json.h"

#include <chrono>
#include <string>

#include "internal/base/time.h"

namespace linetally::handlers {

void WriteDeviceStatus(JsonWriter& json, const collector::DeviceStatusReport& report) {
  json.Key("device_status");
  json.BeginObject();
  json.Key("state");
  json.String(std::string(collector::DeviceStateName(report.state)));
  if (report.since) {
    json.Key("since");
    json.String(FormatRFC3339Nano(*report.since));
  }
  if (report.last_answer) {
    json.Key("last_answer");
    json.String(FormatRFC3339Nano(*report.last_answer));
  }
  if (!report.error.empty()) {
    json.Key("error");
    json.String(report.error);
  }
  json.Key("interval_seconds");
  // The cast truncates, so an interval of 1500 ms is written as 1.
  json.Int(std::chrono::duration_cast<std::chrono::seconds>(report.interval).count());
  json.Key("checked_at");
  json.String(FormatRFC3339Nano(report.checked_at));
  json.EndObject();
}

}  // namespace linetally::handlers
