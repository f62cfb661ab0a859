// Simulator serves one or more simulated LOMA devices from one event loop
// thread: one listening socket per device, any number of client connections
// per device, the fault modes of the command line, and the signals that
// toggle silent (SIGUSR1) and wrong-prefix (SIGUSR2) mode at run time.
//
// Start() and Run() are called from one thread; Reports() after Run()
// returns. Not otherwise thread-safe.

#ifndef LINETALLY_TOOLS_LOMASIM_SIMULATOR_H_
#define LINETALLY_TOOLS_LOMASIM_SIMULATOR_H_

#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "tools/lomasim/device_stats.h"
#include "tools/lomasim/options.h"

namespace linetally::lomasim {

class Simulator {
 public:
  explicit Simulator(const Options& options);
  ~Simulator();

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens every device's listening socket and prints one line per device on
  // standard output, "listening <type> <address>:<port>", then flushes it.
  Status Start();

  // Serves until SIGINT or SIGTERM arrives (or, on Windows, Ctrl+Break).
  Status Run();

  // The counters of every device, in port order of creation.
  std::vector<DeviceReport> Reports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_SIMULATOR_H_
