#include "internal/base/scan.h"

#include <algorithm>

namespace linetally::scan {

namespace {

Level probeCpu() {
#if defined(LINETALLY_SCAN_X86)
  __builtin_cpu_init();
#if !defined(_WIN32)
  if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
#endif
  // On Windows GCC cannot keep 32-byte vectors spilled to the stack aligned
  // (the system aligns it to 16 bytes only), so the 32-byte kernels are not
  // used there.
  if (__builtin_cpu_supports("ssse3")) return Level::kSsse3;
  return Level::kSse2;
#else
  return Level::kScalar;
#endif
}

}  // namespace

Level CpuLevel() {
  static const Level level = probeCpu();
  return level;
}

namespace internal {
// Zero (scalar) until the initialiser has run, which is correct too.
std::atomic<int> active_level{static_cast<int>(CpuLevel())};
}  // namespace internal

void LimitForTesting(Level level) {
  internal::active_level.store(std::min(static_cast<int>(level), static_cast<int>(CpuLevel())));
}

}  // namespace linetally::scan
