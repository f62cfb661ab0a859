#include "tests/common/fake_clock.h"

#include <vector>

namespace linetally::testing {

// The monotonic clock starts far from zero, so that a deadline computed
// before the start (a time point minus an interval) stays representable.
FakeClock::FakeClock(Time wall)
    : start_(TimePoint{} + std::chrono::hours(24 * 365)), start_wall_(wall) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<Duration>(elapsed_);
}

Time FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  const int64_t nanos = start_wall_.nanos + elapsed_.count() % 1'000'000'000;
  return Time{start_wall_.seconds + elapsed_.count() / 1'000'000'000 + nanos / 1'000'000'000,
              static_cast<int32_t>(nanos % 1'000'000'000), 0};
}

std::chrono::nanoseconds FakeClock::Elapsed() const {
  std::lock_guard lock(mu_);
  return elapsed_;
}

// Lock order: a waiter holds its own mutex and then takes mu_ (to read the
// time or to register); Advance never holds mu_ while it takes a waiter's
// mutex. A waiter leaves the list with its own mutex released, after every
// Advance that may still reach for it has finished.
bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, const std::stop_token& stop,
                          const std::function<bool()>& ready) {
  std::list<Waiter>::iterator self;
  {
    std::lock_guard clock_lock(mu_);
    self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, deadline});
    changed_.notify_all();
  }
  (void)cv.wait(lock, stop, [&] { return ready() || Now() >= deadline; });
  lock.unlock();
  {
    std::unique_lock clock_lock(mu_);
    changed_.wait(clock_lock, [&] { return advancing_ == 0; });
    waiters_.erase(self);
    changed_.notify_all();
  }
  lock.lock();
  return ready();
}

void FakeClock::Advance(std::chrono::nanoseconds span) {
  std::vector<Waiter> to_wake;
  {
    std::lock_guard lock(mu_);
    elapsed_ += span;
    to_wake.assign(waiters_.begin(), waiters_.end());
    ++advancing_;
  }
  for (const Waiter& waiter : to_wake) {
    // Taking the waiter's mutex orders this wake after its check of the
    // time: it is either not yet checking (and will see the new time) or
    // already waiting (and is woken).
    std::lock_guard waiter_lock(*waiter.mu);
    waiter.cv->notify_all();
  }
  std::lock_guard lock(mu_);
  --advancing_;
  changed_.notify_all();
}

int FakeClock::pendingLocked() const {
  const TimePoint now = start_ + std::chrono::duration_cast<Duration>(elapsed_);
  int pending = 0;
  for (const Waiter& waiter : waiters_) {
    if (waiter.deadline > now) ++pending;
  }
  return pending;
}

int FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace linetally::testing
