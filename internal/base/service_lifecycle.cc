/*
 * Each method takes mu_, moves report_ along start-pending, running, stop-pending and stopped, and
 * returns the report the caller should send to the service manager. stop_requested_ is set by the
 * first stop, shutdown or preshutdown control and is never cleared, so later stop-like controls
 * change nothing. Tick only counts the checkpoint of a pending state, and stops counting at
 * kMaxCheckpoint.
 */
#include "internal/base/service_lifecycle.h"

namespace linetally {

namespace {

ServiceReport pending(ServiceState state, std::chrono::milliseconds wait_hint) {
  ServiceReport report;
  report.state = state;
  // Pending reports start at checkpoint 1, and Tick raises it from there, so a fresh Starting call
  // restarts the count.
  report.checkpoint = 1;
  report.wait_hint = wait_hint;
  return report;
}

}  // namespace

ServiceReport ServiceLifecycle::Starting() {
  std::lock_guard<std::mutex> lock(mu_);
  // After a stop control the state is already stop-pending, so Starting returns that report rather
  // than reverting to start-pending.
  if (!stop_requested_ && report_.state == ServiceState::kStartPending) {
    report_ = pending(ServiceState::kStartPending, kStartWaitHint);
  }
  return report_;
}

ServiceReport ServiceLifecycle::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  if (report_.state == ServiceState::kStartPending) {
    // Starting from a default report clears the checkpoint and wait hint, which are 0 outside
    // pending states.
    report_ = ServiceReport{};
    report_.state = ServiceState::kRunning;
    report_.accepts_stop = true;
  }
  return report_;
}

ControlOutcome ServiceLifecycle::OnControl(ServiceControl control) {
  std::lock_guard<std::mutex> lock(mu_);
  ControlOutcome outcome;
  switch (control) {
    case ServiceControl::kStop:
    case ServiceControl::kShutdown:
    case ServiceControl::kPreshutdown:
      outcome.handled = true;
      // Ignored after Stopped, and after the first stop request, so request_stop is true at most
      // once.
      if (!stop_requested_ && report_.state != ServiceState::kStopped) {
        stop_requested_ = true;
        outcome.request_stop = true;
        report_ = pending(ServiceState::kStopPending, kStopWaitHint);
      }
      break;
    case ServiceControl::kInterrogate:
      outcome.handled = true;
      break;
    case ServiceControl::kOther:
      break;
  }
  outcome.report = report_;
  return outcome;
}

bool ServiceLifecycle::Tick(ServiceReport* report) {
  std::lock_guard<std::mutex> lock(mu_);
  if (report_.state != ServiceState::kStartPending && report_.state != ServiceState::kStopPending) {
    return false;
  }
  // For example, at checkpoint 60 Tick returns false and leaves *report untouched.
  if (report_.checkpoint >= kMaxCheckpoint) return false;
  ++report_.checkpoint;
  *report = report_;
  return true;
}

ServiceReport ServiceLifecycle::Stopped(int exit_status) {
  std::lock_guard<std::mutex> lock(mu_);
  report_ = ServiceReport{};
  report_.state = ServiceState::kStopped;
  report_.exit_status = exit_status;
  return report_;
}

ServiceReport ServiceLifecycle::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return report_;
}

}  // namespace linetally
