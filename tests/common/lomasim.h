// Lomasim runs the lomasim device simulator for a test, on 127.0.0.1 at
// ports the system picks, and reads the addresses from the
// "listening <type> <address>" lines it prints. Its standard output and its
// log (standard error) are files in a temporary directory of its own,
// removed with the object. Not thread-safe: one test thread drives it.

#ifndef LINETALLY_TESTS_COMMON_LOMASIM_H_
#define LINETALLY_TESTS_COMMON_LOMASIM_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::testing {

class Lomasim {
 public:
  // Starts lomasim with `args`; "--listen 127.0.0.1:0" comes first unless
  // `args` name a --listen address, and "$DIR" in an argument stands for
  // dir(). Waits up to 30 s (a sanitizer build starts slowly) for
  // `devices` listening lines. A failure is reported to the running test
  // and leaves ok() false.
  explicit Lomasim(const std::vector<std::string>& args, int devices = 1);
  Lomasim(const Lomasim&) = delete;
  Lomasim& operator=(const Lomasim&) = delete;

  bool ok() const { return ok_; }
  // The listening lines as printed ("listening iq4 127.0.0.1:40123").
  const std::vector<std::string>& lines() const { return lines_; }
  // One "127.0.0.1:<port>" address and one port per device, in order.
  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  // The first device's; "" and 0 when none was read.
  std::string address() const { return addresses_.empty() ? "" : addresses_.front(); }
  uint16_t port() const { return ports_.empty() ? 0 : ports_.front(); }

  const std::string& dir() const { return dir_.path(); }
  std::string log_path() const { return dir_.Join("lomasim.log"); }
  // The log written so far.
  std::string Log() const;
  // Waits until the log holds `text`; false after `limit`.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  Process& process() { return process_; }
  void Signal(int signal) { process_.Signal(signal); }
  // Sends SIGTERM and waits up to `limit`: the exit status (128 + n when
  // signal n ended it), nothing when it did not end in time.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Arguments for the program: the path, --listen, and `args` with "$DIR"
  // replaced.
  static std::vector<std::string> commandLine(const std::vector<std::string>& args,
                                              const std::string& dir);

  TempDir dir_;      // declared first: it outlives the process writing in it
  Process process_;  // killed when the object goes, if it still runs
  bool ok_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> addresses_;
  std::vector<uint16_t> ports_;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_LOMASIM_H_
