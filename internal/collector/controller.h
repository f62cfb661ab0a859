// Controller owns at most one running collector: Start makes a collector for
// one device and runs it on a thread of its own; Stop ends it, waiting a
// bounded time. After a Stop that ran out of time the controller counts as
// stopped and accepts a new Start; the old collector then drops whatever it
// still gathers instead of storing it.
//
// Thread-safety: every method may be called from any thread at any time.

#ifndef LINETALLY_INTERNAL_COLLECTOR_CONTROLLER_H_
#define LINETALLY_INTERNAL_COLLECTOR_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/collector/device_link.h"
#include "internal/collector/device_status.h"

namespace linetally::storage {
class Store;
}

namespace linetally::collector {

class Controller {
 public:
  // A stopped controller whose collectors append to `store` (not owned; it
  // must outlive the controller), poll through `env.link` and keep time on
  // `env.clock`, as does the controller's own bounded wait in Stop.
  explicit Controller(storage::Store* store, LinkAndClock env = {});
  // Stops a running collector (2 seconds at most).
  ~Controller();

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts polling `deviceIP` on `port` (0 or less: the type's default port)
  // with the command set of the device type of `deviceType`
  // (lomadata::DeviceTypeFor), with frame checksums when `checksum` is true.
  // Fails with "collector already running" while a collector runs, and
  // with "start collector thread: <cause>" when the system has no thread to give.
  Status Start(const std::string& device_ip, const std::string& device_type, int port,
               bool checksum = false);

  // Ends the running collector and waits up to `timeout` (0 or less: 2
  // seconds) for its thread. Success at once when nothing runs. When the
  // wait runs out: "context deadline exceeded", and the controller is
  // stopped all the same.
  Status Stop(std::chrono::nanoseconds timeout);

  // Called on a collector's thread after each of its polls (see
  // Collector::SetPollListener) and when it has ended, so that its status
  // no longer says it polls. It must not wait. Collectors started from
  // then on call it; an empty function removes it for them.
  void SetPollListener(std::function<void()> listener);

  // Whether a collector has been started and not yet stopped.
  bool Running() const;

  // What the running collector's polls say about the device (see
  // DeviceStatus); nothing while no collector runs. A collector that ended
  // by itself (an exception) still runs for Running and reports no data.
  std::optional<DeviceStatusReport> ReportDeviceStatus() const;

  // The link the collectors poll through, for the connection test that
  // comes before a start.
  DeviceLink& link() const { return *env_.link; }
  // The clock the collectors keep time on.
  Clock& clock() const { return *env_.clock; }

 private:
  struct Run;  // one started collector and its thread

  storage::Store* const store_;
  const LinkAndClock env_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> running_;  // set exactly while running; guarded by mu_
  std::function<void()> poll_listener_;  // guarded by mu_
};

// The controller's constructor under the name the rest of the program uses.
std::unique_ptr<Controller> NewController(storage::Store* store, LinkAndClock env = {});

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_CONTROLLER_H_
