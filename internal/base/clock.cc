/*
 * Supplies the one real clock and the sleep and deadline helpers every Clock shares; they call the
 * virtual WaitUntil and Now, so a fake clock drives them too.
 */
#include "internal/base/clock.h"

namespace linetally {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Time WallNow() const override { return Time::Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, const std::stop_token& stop,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

bool Clock::SleepUntil(TimePoint deadline, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)WaitUntil(lock, cv, deadline, stop, [] { return false; });
  return stop.stop_requested();
}

void Clock::SleepFor(std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return;
  (void)SleepUntil(DeadlineAfter(span));
}

Clock::TimePoint Clock::DeadlineAfter(std::chrono::nanoseconds span) const {
  const TimePoint now = Now();
  if (span <= std::chrono::nanoseconds::zero()) return now;
  const Duration step = std::chrono::duration_cast<Duration>(span);
  // Saturates: a span such as nanoseconds::max() would overflow now + step, so the deadline is
  // held at TimePoint::max().
  if (now > TimePoint::max() - step) return TimePoint::max();
  return now + step;
}

Clock& SystemClock() {
  // Never deleted, so the reference stays valid through static destruction.
  static SteadyClock* const clock = new SteadyClock();
  return *clock;
}

}  // namespace linetally
