// DeadlineAfter: the steady-clock time point a timeout ends at. A timeout
// comes from the configuration and may be as long as a duration can be
// ("2562047h"); such a deadline is held at the clock's end instead of
// overflowing, and so never comes. Thread-safe.

#ifndef LINETALLY_PLUGINS_LOMADATA_DEADLINE_H_
#define LINETALLY_PLUGINS_LOMADATA_DEADLINE_H_

#include <chrono>

namespace lomadata {

// `start` + `span`, held at the clock's first or last time point when the
// sum falls outside the clock's range.
inline std::chrono::steady_clock::time_point AddSaturated(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds span) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration step = std::chrono::duration_cast<Clock::duration>(span);
  if (step > Clock::duration::zero() && start > Clock::time_point::max() - step) {
    return Clock::time_point::max();
  }
  if (step < Clock::duration::zero() && start < Clock::time_point::min() - step) {
    return Clock::time_point::min();
  }
  return start + step;
}

// Now + `timeout`, saturated.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  return AddSaturated(std::chrono::steady_clock::now(), timeout);
}

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_DEADLINE_H_
