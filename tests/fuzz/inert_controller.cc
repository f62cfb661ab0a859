// A collector controller for the HTTP fuzz target that never polls. It
// replaces internal/collector/controller.cc at link time (same header, same
// class), because a fuzzed connect request names any address at all, and
// the real controller would dial it: the fuzz target must reach nothing but
// its own server on 127.0.0.1. It keeps the real one's answers: "collector
// already running" while started, a Stop that always succeeds.
//
// Thread-safety as the real controller: every method from any thread.

#include "internal/collector/controller.h"

namespace linetally::collector {

struct Controller::Run {};

Controller::Controller(storage::Store* store) : store_(store) {
  (void)store_;  // nothing is ever stored
}

Controller::~Controller() = default;

std::unique_ptr<Controller> NewController(storage::Store* store) {
  return std::make_unique<Controller>(store);
}

Status Controller::Start(const std::string&, const std::string&, int) {
  std::lock_guard lock(mu_);
  if (running_ != nullptr) return Fail("collector already running");
  running_ = std::make_shared<Run>();
  return Ok();
}

Status Controller::Stop(std::chrono::nanoseconds) {
  std::lock_guard lock(mu_);
  running_ = nullptr;
  return Ok();
}

bool Controller::Running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

}  // namespace linetally::collector
