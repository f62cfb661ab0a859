// Counters the simulator keeps per device, so that tests can check what a
// client sent: how many commands, whether their checksums were right, and
// whether every answer was acknowledged with an ACK byte. Written as JSON to
// the stats file and as log lines on exit.
//
// Plain values; the event loop thread updates them.

#ifndef LINETALLY_TOOLS_LOMASIM_DEVICE_STATS_H_
#define LINETALLY_TOOLS_LOMASIM_DEVICE_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace linetally::lomasim {

struct DeviceCounters {
  uint64_t connections = 0;       // client connections accepted
  uint64_t commands = 0;          // command frames received
  uint64_t answers = 0;           // commands answered with a data frame (whole or cut)
  uint64_t naks = 0;              // commands answered with NAK
  uint64_t checksum_errors = 0;   // commands with a wrong or missing checksum byte
  uint64_t unknown_commands = 0;  // commands the device does not know
  uint64_t ack_ok = 0;            // answers followed by the ACK byte
  uint64_t ack_missing = 0;       // answers followed by a command or the end, no ACK
  uint64_t ack_wrong = 0;         // answers followed by another byte where ACK was due
  uint64_t stray_bytes = 0;       // bytes outside command frames, ACKs excluded

  void Add(const DeviceCounters& other);
};

struct DeviceReport {
  std::string type;     // "iq4" or "cw3"
  std::string address;  // "127.0.0.1:10010"
  uint16_t port = 0;
  DeviceCounters counters;
};

// {"devices":[{"type":...,"address":...,"port":...,<counters>},...],"totals":{<counters>}}
std::string StatsJson(const std::vector<DeviceReport>& reports);

// One log line per device with its counters.
void LogReports(const std::vector<DeviceReport>& reports);

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_DEVICE_STATS_H_
