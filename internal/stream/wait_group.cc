/*
 * Keeps a task count under a mutex and wakes every waiter when Done brings it to zero.
 */
#include "internal/stream/wait_group.h"

namespace linetally::stream {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  // A Done without a matching Add leaves the count at zero and notifies again rather than going
  // negative.
  if (count_ > 0) --count_;
  if (count_ == 0) idle_.notify_all();
}

bool WaitGroup::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_ == 0;
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

Status WaitGroup::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.Wait(idle_, lock, [this] { return count_ == 0; });
}

}  // namespace linetally::stream
