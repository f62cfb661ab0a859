// Simulator runs the lomasim program for a stream test: --quiet, one or more
// devices on ports the system picks, and the counters it writes on exit
// (its stats file) read back by Stop(). Not thread-safe.

#ifndef LINETALLY_TESTS_STREAM_SIMULATOR_H_
#define LINETALLY_TESTS_STREAM_SIMULATOR_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/lomasim.h"

namespace linetally::testing {

class Simulator {
 public:
  // Starts `lomasim --type <type> --quiet --count <count>` with a stats file
  // plus `extra` options and waits for its listening lines.
  bool Start(const std::string& type, const std::vector<std::string>& extra, int count = 1);

  // After a successful Start: one address per device.
  const std::vector<std::string>& addresses() const { return lomasim_->addresses(); }
  const std::string& address() const { return lomasim_->addresses().front(); }

  // Ends the simulator and returns its total counters ("commands",
  // "answers", "ack_ok", "ack_missing", "checksum_errors", ...). Empty when
  // it did not end cleanly or the stats file could not be read.
  std::map<std::string, int64_t> Stop();

 private:
  std::optional<Lomasim> lomasim_;
  bool running_ = false;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_STREAM_SIMULATOR_H_
