// DeviceLink is how the collector and the connection test reach a device:
// one call runs one whole poll cycle (connect, every command in order,
// disconnect) with the given connection settings. It never fails otherwise:
// a failure is the PollError inside the result. The program uses
// TcpDeviceLink(), a lomadata::Connection over TCP per cycle; tests give a
// fake link that answers what they script, so that polling is tested
// without a device and, with a fake clock, without waiting.
//
// LinkAndClock bundles the two things polling takes from outside besides
// the store: the link and the clock (both shared, never owned).
//
// Thread-safety: Poll may be called from several threads at once;
// TcpDeviceLink shares nothing between calls.

#ifndef LINETALLY_INTERNAL_COLLECTOR_DEVICE_LINK_H_
#define LINETALLY_INTERNAL_COLLECTOR_DEVICE_LINK_H_

#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/connection.h"
#include "plugins/lomadata/poll_result.h"

namespace linetally::collector {

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;

  // One poll cycle against `config.Address` with `commands`, the result
  // labelled with `device_id`.
  virtual lomadata::PollResult Poll(const lomadata::ConnectionConfig& config,
                                    std::string_view device_id,
                                    const std::vector<lomadata::CommandConfig>& commands) = 0;
};

// The real link: a new lomadata::Connection for every cycle.
DeviceLink& TcpDeviceLink();

struct LinkAndClock {
  DeviceLink* link = &TcpDeviceLink();
  Clock* clock = &SystemClock();
};

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_DEVICE_LINK_H_
