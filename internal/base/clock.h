// Clock is where the program takes time from: the monotonic time that
// intervals and deadlines are measured on, the wall-clock time users read,
// and waits with a deadline that a stop request or another thread's
// notification ends early. Code that keeps time (the collector's ticker, the
// controller's bounded stop, the device status, alarms and reminders) takes
// a Clock* and is given SystemClock() in the program; tests give it a fake
// clock that they advance by hand (tests/common/fake_clock.h), so that
// behaviour over minutes runs in milliseconds.
//
// Thread-safety: every method may be called from any thread at any time.

#ifndef LINETALLY_INTERNAL_BASE_CLOCK_H_
#define LINETALLY_INTERNAL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "internal/base/time.h"

namespace linetally {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The monotonic time, for intervals and deadlines only.
  virtual TimePoint Now() const = 0;
  // The wall-clock time in UTC, for the times users read.
  virtual Time WallNow() const = 0;

  // Waits on `cv` until `ready()` holds, `deadline` has come or `stop` is
  // requested; returns ready(). `lock` holds cv's mutex on entry and on
  // return, and ready() is called with it held. A thread that changes what
  // ready() reads does so holding that mutex, then notifies `cv`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         TimePoint deadline, const std::stop_token& stop,
                         const std::function<bool()>& ready) = 0;

  // Waits until `deadline` or until `stop` is requested: true when stopped.
  bool SleepUntil(TimePoint deadline, const std::stop_token& stop = {});
  // Waits for `span` (nothing ends it early).
  void SleepFor(std::chrono::nanoseconds span);

  // Now() + `span`, held at the end of time instead of overflowing (a
  // timeout may be as long as a duration can be).
  TimePoint DeadlineAfter(std::chrono::nanoseconds span) const;
};

// The real clocks: std::chrono::steady_clock, Time::Now and the condition
// variable's own timed wait. One instance for the whole process.
Clock& SystemClock();

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_CLOCK_H_
