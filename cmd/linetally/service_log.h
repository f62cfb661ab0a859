// ServiceLog is where the program's log goes when it runs as a service,
// which has no console: the file "linetally.log" in the state directory,
// one record per line as on a console. When the file passes kMaxBytes it is
// renamed to "linetally.log.1" (replacing the older one) and a new one is
// begun, so that a device failing for weeks cannot fill the disk with its
// records.
//
// Thread-safe: records come from every thread.

#ifndef LINETALLY_CMD_LINETALLY_SERVICE_LOG_H_
#define LINETALLY_CMD_LINETALLY_SERVICE_LOG_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::shell {

class ServiceLog {
 public:
  // Two files of this size hold weeks of a normal run's records.
  static constexpr int64_t kMaxBytes = 8 << 20;

  // Opens (appending) "linetally.log" in `dir`; `max_bytes` is lowered by
  // tests only. Error: "open service log: <cause>".
  static Result<std::unique_ptr<ServiceLog>> Open(const std::string& dir,
                                                  int64_t max_bytes = kMaxBytes);

  // Appends `text`; begins a new file first when this one is full. A write
  // that fails is dropped (there is nowhere else to report it).
  void Write(std::string_view text);

  const std::string& path() const { return path_; }

 private:
  ServiceLog(std::string path, platform::File file, int64_t size, int64_t max_bytes);

  const std::string path_;
  const int64_t max_bytes_;
  std::mutex mu_;
  platform::File file_;
  int64_t size_;
};

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_SERVICE_LOG_H_
