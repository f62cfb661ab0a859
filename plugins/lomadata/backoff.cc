/*
 * Produces randomized, growing waits between connection attempts. newConnectBackoff picks the
 * starting interval, which is the retry delay, or 2 s when that is not positive, and seeds the
 * generator from std::random_device. Each NextBackOff call returns a wait spread ±50% around the
 * current interval, then doubles the interval up to 60 s.
 */
#include <algorithm>
#include <random>

#include "plugins/lomadata/protocol_internal.h"

namespace lomadata {

namespace {

constexpr std::chrono::nanoseconds kDefaultInitialInterval = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::seconds(60);
constexpr double kMultiplier = 2.0;
constexpr double kRandomization = 0.5;

// splitmix64: a small, well-mixed generator; the waits need spread, not
// secrecy.
uint64_t nextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

ConnectBackoff::ConnectBackoff(std::chrono::nanoseconds initial, double multiplier,
                               double randomization, std::chrono::nanoseconds max_interval,
                               uint64_t seed)
    : current_(initial),
      multiplier_(multiplier),
      randomization_(randomization),
      max_(max_interval),
      state_(seed) {}

std::chrono::nanoseconds ConnectBackoff::NextBackOff() {
  // Uniform in [current - delta, current + delta].
  double interval = static_cast<double>(current_.count());
  double delta = randomization_ * interval;
  // The top 53 bits scaled by 2^-53 fill a double's mantissa exactly, giving [0, 1).
  double unit = static_cast<double>(nextRandom(&state_) >> 11) * 0x1.0p-53;  // [0, 1)
  // Example: current 2 s gives delta 1 s and a wait in [1 s, 3 s), and the next interval becomes 4
  // s.
  double wait = (interval - delta) + unit * (2 * delta);

  double next = interval * multiplier_;
  double cap = static_cast<double>(max_.count());
  // Growth is capped: at 40 s the next 80 s becomes 60 s. The returned wait still uses the
  // interval from before growth.
  current_ = std::chrono::nanoseconds(static_cast<int64_t>(std::min(next, cap)));
  return std::chrono::nanoseconds(static_cast<int64_t>(wait));
}

ConnectBackoff newConnectBackoff(std::chrono::nanoseconds retry_delay) {
  std::chrono::nanoseconds initial =
      retry_delay > std::chrono::nanoseconds::zero() ? retry_delay : kDefaultInitialInterval;
  std::random_device seed_source;
  // Two draws are combined so the 64-bit state is not limited to one draw's width.
  uint64_t seed = (static_cast<uint64_t>(seed_source()) << 32) ^ seed_source();
  return ConnectBackoff(initial, kMultiplier, kRandomization, kMaxInterval, seed);
}

}  // namespace lomadata
