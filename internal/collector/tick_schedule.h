// TickSchedule is the collector's ticker: ticks fall at fixed multiples of
// the interval after the start, not an interval after the end of the last
// poll. A tick that falls while a poll runs stays pending (one at most) and
// is taken as soon as the poll ends; ticks after it that fell meanwhile are
// dropped, so polls never pile up behind a slow device.
//
// A plain value used by one thread; not thread-safe.

#ifndef LINETALLY_INTERNAL_COLLECTOR_TICK_SCHEDULE_H_
#define LINETALLY_INTERNAL_COLLECTOR_TICK_SCHEDULE_H_

#include <chrono>

namespace linetally::collector {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls at `start` + `interval`; `interval` must be positive.
  TickSchedule(Clock::time_point start, Clock::duration interval)
      : start_(start), interval_(interval), next_(start + interval) {}

  // The tick to wait for. When it is not after the current time, a tick fell
  // during the last poll and is pending: the next poll is due at once.
  Clock::time_point next() const { return next_; }

  // Takes the tick returned by next() at time `now` (not before it). Every
  // later tick up to `now` is dropped; the next one is the first after `now`.
  void Take(Clock::time_point now) {
    if (now < next_) now = next_;
    next_ = start_ + ((now - start_) / interval_ + 1) * interval_;
  }

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_TICK_SCHEDULE_H_
