/*
 * Forwards records to the program log, tagging them with path only when one is set.
 */
#include "internal/stream/logger.h"

namespace linetally::stream {

void Logger::write(log::Level level, std::string_view msg) const {
  if (path_.empty()) {
    log::Write(level, msg);
  } else {
    log::Write(level, msg, {{"path", path_}});
  }
}

}  // namespace linetally::stream
