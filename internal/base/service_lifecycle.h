// ServiceLifecycle is what a program running under the Windows service
// manager tells the manager, and what it does with the manager's controls,
// kept apart from the system calls that carry them
// (platform_windows_service.cc) so that every transition can be tested on
// any system:
//
//   start-pending --Running()--> running --stop/shutdown--> stop-pending --Stopped()--> stopped
//
// While a state is pending, each Tick() advances its checkpoint so that the
// manager sees progress instead of a hung service. A stop or shutdown
// control asks the program for its ordered stop once; later ones are
// absorbed. A stop that comes while the service is still starting is kept:
// the program stops as soon as it waits for a stop, and is never reported
// running. Stopped() with a status other than 0 reports a service-specific
// failure, which is what lets the manager's recovery restart the service.
//
// Thread-safe: the manager's control thread, the heartbeat and the
// program's own thread call it at the same time.

#ifndef LINETALLY_INTERNAL_BASE_SERVICE_LIFECYCLE_H_
#define LINETALLY_INTERNAL_BASE_SERVICE_LIFECYCLE_H_

#include <chrono>
#include <cstdint>
#include <mutex>

namespace linetally {

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

// The controls the service manager sends, in the program's own terms.
enum class ServiceControl { kStop, kShutdown, kPreshutdown, kInterrogate, kOther };

// One status report to the service manager.
struct ServiceReport {
  ServiceState state = ServiceState::kStartPending;
  // Which controls the manager may send now: stop, shutdown and preshutdown
  // while running; none in the other states.
  bool accepts_stop = false;
  // Progress of a pending state, from 1; 0 otherwise.
  uint32_t checkpoint = 0;
  // How long the manager should wait for the next report of a pending state.
  std::chrono::milliseconds wait_hint{0};
  // The program's exit status once stopped: 0 for a normal stop.
  int exit_status = 0;

  bool operator==(const ServiceReport&) const = default;
};

// What a control did.
struct ControlOutcome {
  // False for a control the service does not handle (the manager is then
  // told it is not implemented).
  bool handled = false;
  // True exactly once: the program must begin its ordered stop.
  bool request_stop = false;
  // The status to report after the control.
  ServiceReport report;
};

class ServiceLifecycle {
 public:
  // The manager's wait for the next report while starting: start-up reads
  // the registry and binds the port.
  static constexpr std::chrono::milliseconds kStartWaitHint{10000};
  // The manager's wait while stopping: the collector's 2 s, the server's
  // 5 s and the closing of the files, with room to spare.
  static constexpr std::chrono::milliseconds kStopWaitHint{15000};
  // The heartbeat stops advancing a pending state's checkpoint here (a
  // minute at one tick a second): a start or stop that has made no progress
  // for that long is hung, and the manager is left to judge it so by its
  // wait hint instead of being told forever that it progresses.
  static constexpr uint32_t kMaxCheckpoint = 60;

  ServiceLifecycle() = default;
  ServiceLifecycle(const ServiceLifecycle&) = delete;
  ServiceLifecycle& operator=(const ServiceLifecycle&) = delete;

  // The report to send first: start-pending, checkpoint 1.
  ServiceReport Starting();
  // Start-up is done. Running, unless a stop came meanwhile (then the
  // stop-pending report stands).
  ServiceReport Running();
  // A control from the manager.
  ControlOutcome OnControl(ServiceControl control);
  // The heartbeat: the next checkpoint while a state is pending; false when
  // there is nothing to report (running, stopped, or kMaxCheckpoint reached).
  bool Tick(ServiceReport* report);
  // The program has ended with `exit_status`.
  ServiceReport Stopped(int exit_status);

  // The status as last reported.
  ServiceReport Current() const;

 private:
  mutable std::mutex mu_;
  ServiceReport report_;
  bool stop_requested_ = false;
};

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_SERVICE_LIFECYCLE_H_
