// Simulator runs the lomasim program for a test: it starts it on ports the
// system picks, learns the addresses from its "listening" lines, and on
// Stop() reads the counters it writes on exit (stats file).

#ifndef LINETALLY_TESTS_STREAM_SIMULATOR_H_
#define LINETALLY_TESTS_STREAM_SIMULATOR_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/stream/child_process.h"

namespace linetally::testing {

class Simulator {
 public:
  // Starts `lomasim --type <type> --listen 127.0.0.1:0 --quiet` plus
  // `extra` options and waits for its listening lines.
  bool Start(const std::string& type, const std::vector<std::string>& extra, int count = 1);

  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::string& address() const { return addresses_.front(); }

  // Ends the simulator and returns its total counters ("commands",
  // "answers", "ack_ok", "ack_missing", "checksum_errors", ...). Empty when
  // the stats file could not be read.
  std::map<std::string, int64_t> Stop();

  const std::string& log_path() const { return log_path_; }

 private:
  TempDir dir_;
  ChildProcess process_;
  std::vector<std::string> addresses_;
  std::string stats_path_;
  std::string log_path_;
  bool running_ = false;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_STREAM_SIMULATOR_H_
