/*
 * Reports each simulated device's traffic counters, both as one indented JSON document that ends
 * with a total over all devices and as one log line per device.
 */
#include "tools/lomasim/device_stats.h"

#include "internal/base/json_writer.h"
#include "internal/base/log.h"

namespace linetally::lomasim {
namespace {

void writeCounters(JsonWriter* w, const DeviceCounters& c) {
  // Every counter goes out as an integer member under its key, in the same order as in LogReports.
  auto member = [w](const char* key, uint64_t value) {
    w->Key(key);
    w->Int(static_cast<int64_t>(value));
  };
  member("connections", c.connections);
  member("commands", c.commands);
  member("answers", c.answers);
  member("naks", c.naks);
  member("checksum_errors", c.checksum_errors);
  member("unknown_commands", c.unknown_commands);
  member("ack_ok", c.ack_ok);
  member("ack_missing", c.ack_missing);
  member("ack_wrong", c.ack_wrong);
  member("stray_bytes", c.stray_bytes);
}

}  // namespace

// Field-by-field sum, used by StatsJson to build the totals.
void DeviceCounters::Add(const DeviceCounters& o) {
  connections += o.connections;
  commands += o.commands;
  answers += o.answers;
  naks += o.naks;
  checksum_errors += o.checksum_errors;
  unknown_commands += o.unknown_commands;
  ack_ok += o.ack_ok;
  ack_missing += o.ack_missing;
  ack_wrong += o.ack_wrong;
  stray_bytes += o.stray_bytes;
}

std::string StatsJson(const std::vector<DeviceReport>& reports) {
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kIndented);
  // Starts at zero and gathers every device's counters while the array is written.
  DeviceCounters totals;
  w.BeginObject();
  w.Key("devices");
  w.BeginArray();
  // Each element holds type, address and port, followed by the counters; with no reports the array
  // is empty and every total is 0.
  for (const DeviceReport& r : reports) {
    w.BeginObject();
    w.Key("type");
    w.String(r.type);
    w.Key("address");
    w.String(r.address);
    w.Key("port");
    w.Int(r.port);
    writeCounters(&w, r.counters);
    w.EndObject();
    totals.Add(r.counters);
  }
  w.EndArray();
  w.Key("totals");
  w.BeginObject();
  writeCounters(&w, totals);
  w.EndObject();
  w.EndObject();
  out.push_back('\n');
  return out;
}

void LogReports(const std::vector<DeviceReport>& reports) {
  // One log line per device; the totals are not logged, and an empty list logs nothing.
  for (const DeviceReport& r : reports) {
    const DeviceCounters& c = r.counters;
    log::Info("device counters", {{"device", r.address},
                                  {"type", r.type},
                                  {"connections", c.connections},
                                  {"commands", c.commands},
                                  {"answers", c.answers},
                                  {"naks", c.naks},
                                  {"checksum_errors", c.checksum_errors},
                                  {"unknown_commands", c.unknown_commands},
                                  {"ack_ok", c.ack_ok},
                                  {"ack_missing", c.ack_missing},
                                  {"ack_wrong", c.ack_wrong},
                                  {"stray_bytes", c.stray_bytes}});
  }
}

}  // namespace linetally::lomasim
