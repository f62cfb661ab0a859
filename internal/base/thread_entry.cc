#include "internal/base/thread_entry.h"

#include <string>

#include "internal/base/log.h"
#include "internal/base/platform.h"

namespace linetally {

void LogThreadException(std::string_view name, std::string_view what) noexcept {
  try {
    log::Error("thread ended by an exception", {{"thread", std::string(name)}, {"error", std::string(what)}});
  } catch (...) {
    // No memory left even for the log record: say it plainly.
    platform::WriteStderr("thread ended by an exception\n");
  }
}

}  // namespace linetally
