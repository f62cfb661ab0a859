// Collector polls one device at a fixed interval and turns the outcome of
// every poll into events in the event store: one event per answered command,
// or one "error" event when the poll failed. It polls once straight away and
// then at fixed multiples of the interval; a tick that falls during a poll
// waits (one at most) and later ones are dropped, so polls never pile up.
//
// Thread-safety: Run executes on one thread (the controller's). RequestStop
// through the stop token and Quiesce may be called from any other thread.
// Once a stop has been requested the collector stores nothing more, and after
// Quiesce returns no store call of it is still in progress.

#ifndef LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_
#define LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "plugins/lomadata/commands.h"

namespace linetally::storage {
class Store;
struct Event;
}

namespace linetally::collector {

// The default device port, polling period and per-poll connection timeout.
inline constexpr int kDefaultDevicePort = 10010;
inline constexpr std::chrono::seconds kDefaultInterval{10};
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// Settings of one collector. Members that are 0 or less take the defaults
// above when the collector is made.
struct Config {
  std::string DeviceIP;    // address without a port
  std::string DeviceType;  // "cw3" selects the CW3 command set, anything else IQ4
  int Port = 0;
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
};

class Collector {
 public:
  // Fills in the defaults; `store` is shared, not owned, and must outlive
  // every store call of the collector (see Quiesce).
  Collector(Config cfg, storage::Store* store);

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Config& config() const { return cfg_; }

  // Polls until `stop` is requested; a stop is noticed at once while waiting
  // between polls, and a poll in progress is finished (its events dropped).
  void Run(std::stop_token stop);

  // Waits for a store call in progress to end. Called after a stop request,
  // it guarantees that the collector never touches the store again.
  void Quiesce();

 private:
  // One poll cycle against `address` ("ip:port"); events are appended unless
  // `stop` has been requested by then.
  void poll(const std::string& address, const std::string& deviceID, const std::stop_token& stop);
  // Appends `event` unless a stop was requested. False when dropped or failed
  // (a failure is returned in `error`).
  bool appendUnlessStopped(const storage::Event& event, const std::stop_token& stop,
                           std::string* error);

  Config cfg_;
  storage::Store* const store_;
  std::vector<lomadata::CommandConfig> commands_;  // chosen by Run
  std::mutex append_mu_;                           // held around each Append
};

// Makes a collector with the defaults filled in and no commands yet.
std::unique_ptr<Collector> New(Config cfg, storage::Store* store);

// The command set for a device type code: exactly "cw3" gives the CW3 set,
// anything else the IQ4 set. `label` receives the name users see in the log.
std::vector<lomadata::CommandConfig> CommandsForType(const std::string& deviceType,
                                                     std::string* label);

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_COLLECTOR_H_
