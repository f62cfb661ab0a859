// FakeClock is a Clock whose time moves only when the test advances it.
// Threads that wait on it (a collector between polls, a controller's bounded
// stop, a fake device that takes its time) wake when Advance moves the time
// past their deadline, when their stop is requested or when they are
// notified, never because real time passed. A behaviour over minutes is so
// tested in milliseconds.
//
// Thread-safety: every method may be called from any thread.

#ifndef LINETALLY_TESTS_COMMON_FAKE_CLOCK_H_
#define LINETALLY_TESTS_COMMON_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "internal/base/clock.h"

namespace linetally::testing {

class FakeClock final : public Clock {
 public:
  // The wall clock starts at `wall` (2026-06-24T18:57:20Z by default).
  explicit FakeClock(Time wall = Time{1782327440, 0, 0});

  TimePoint Now() const override;
  Time WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, const std::stop_token& stop,
                 const std::function<bool()>& ready) override;

  // Moves both clocks forward by `span` and wakes every waiting thread, so
  // that those whose deadline has come return.
  void Advance(std::chrono::nanoseconds span);

  // Threads waiting on the clock for a deadline still to come. One whose
  // deadline has come is on its way out and no longer counts.
  int Waiters() const;
  // Waits, in real time and `limit` at most, until at least `n` threads wait
  // on the clock as Waiters counts them; false when they did not. A test
  // calls it before each Advance, so that the threads it means to move have
  // reached their waits and taken their deadlines from the time before.
  bool AwaitWaiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The time elapsed since the clock was made.
  std::chrono::nanoseconds Elapsed() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    TimePoint deadline;
  };

  int pendingLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // waiters or advances changed
  const TimePoint start_;
  const Time start_wall_;
  std::chrono::nanoseconds elapsed_{0};  // guarded by mu_
  std::list<Waiter> waiters_;            // guarded by mu_
  int advancing_ = 0;                    // Advance calls notifying waiters; guarded by mu_
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_FAKE_CLOCK_H_
