// The entry guard of every thread the programs start: an exception that
// escapes the thread's work is logged at error level and ends that work
// only, never the process (std::terminate would stop polling for everyone).
// Thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_THREAD_ENTRY_H_
#define LINETALLY_INTERNAL_BASE_THREAD_ENTRY_H_

#include <exception>
#include <string_view>
#include <utility>

namespace linetally {

// Logs error "thread ended by an exception" with "thread" (`name`) and
// "error" (`what`). Never throws.
void LogThreadException(std::string_view name, std::string_view what) noexcept;

// Runs `body()`; true when it returned, false when an exception escaped it
// (then logged as above).
template <typename Body>
bool RunGuarded(std::string_view name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    LogThreadException(name, e.what());
  } catch (...) {
    LogThreadException(name, "unknown exception");
  }
  return false;
}

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_THREAD_ENTRY_H_
