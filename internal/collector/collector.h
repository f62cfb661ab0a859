// Collector polls one device at a fixed interval and turns the outcome of
// every poll into events in the event store: one event per answered command,
// or one "error" event when the poll failed. It polls once straight away and
// then at fixed multiples of the interval; a tick that falls during a poll
// waits (one at most) and later ones are dropped, so polls never pile up.
//
// Thread-safety: Run executes on one thread (the controller's); a stop is
// requested through its stop token, and Abandon may be called from any other
// thread. A poll in progress when the stop comes is finished and its events
// are stored; after Abandon returns the collector never touches the store
// again.

#ifndef LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_
#define LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/collector/device_link.h"
#include "internal/collector/device_status.h"
#include "plugins/lomadata/commands.h"

namespace linetally::storage {
class Store;
struct Event;
}

namespace linetally::collector {

// The default polling period and per-poll connection timeout; the default
// port is the device type's.
inline constexpr std::chrono::seconds kDefaultInterval{10};
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// Settings of one collector. Members that are 0 or less take the defaults
// above when the collector is made.
struct Config {
  std::string DeviceIP;    // address without a port
  std::string
      DeviceType;  // a device-type code (lomadata::DeviceTypeFor: unknown codes poll as IQ4)
  int Port = 0;
  bool Checksum = false;  // frames carry a checksum byte (a CW3 in its factory setting)
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
};

class Collector {
 public:
  // Fills in the defaults; `store` is shared, not owned, and must outlive
  // every store call of the collector (see Abandon). The collector polls
  // through `env.link` and keeps time (ticks, waits, event times) on
  // `env.clock`. It tells `status` (shared, not owned; may be null) when
  // each poll begins and ends.
  Collector(Config cfg, storage::Store* store, LinkAndClock env = {},
            DeviceStatus* status = nullptr);

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Config& config() const { return cfg_; }

  // Called on the polling thread when a poll is over: its result is in the
  // device status and its events are stored (or dropped, or waiting for the
  // disk). Those who judge the line by its polls look then, not on a timer
  // of their own. It must not wait. Set before Run.
  using PollListener = std::function<void()>;
  void SetPollListener(PollListener listener) { poll_listener_ = std::move(listener); }

  // Polls until `stop` is requested. A stop is noticed at once while waiting
  // between polls; a poll in progress is never interrupted.
  void Run(std::stop_token stop);

  // Makes the collector drop every event from now on, and waits for a store
  // call in progress to end. The controller calls it when a Stop gave up
  // waiting for this collector: the poll it is still in must not land in
  // whatever session the store is attached to by the time it ends.
  void Abandon();

 private:
  // One poll cycle against `address` ("ip:port").
  void poll(const std::string& address, const std::string& device_id);
  // Turns one poll's result into its events in the store.
  void record(const lomadata::PollResult& result);
  // Appends one poll's events (flushed to the disk together) unless the
  // collector has been abandoned. A failure of the store is returned; a
  // dropped event is no failure.
  Status appendUnlessAbandoned(std::span<const storage::Event> events);

  Config cfg_;
  storage::Store* const store_;
  const LinkAndClock env_;
  DeviceStatus* const status_;
  std::vector<lomadata::CommandConfig> commands_;  // chosen by Run
  PollListener poll_listener_;
  std::mutex append_mu_;                           // held around each Append and by Abandon
  bool abandoned_ = false;                         // guarded by append_mu_
};

// "ip:port", the address a device is polled at; "[ip]:port" for an IPv6
// literal.
std::string DeviceAddress(const std::string& device_ip, int port);

// Makes a collector with the defaults filled in and no commands yet.
std::unique_ptr<Collector> New(Config cfg, storage::Store* store, LinkAndClock env = {},
                               DeviceStatus* status = nullptr);

// The command set of the device type of `deviceType` (lomadata::DeviceTypeFor).
// `label` receives the name users see in the log.
std::vector<lomadata::CommandConfig> CommandsForType(const std::string& device_type,
                                                     std::string* label);

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_
