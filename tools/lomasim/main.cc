// lomasim: a LomaData device simulator for tests and demonstrations. See
// README.md in this directory and `lomasim --help`.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "tools/lomasim/device_stats.h"
#include "tools/lomasim/options.h"
#include "tools/lomasim/simulator.h"

namespace {

// Many devices and connections need many descriptors: use all we may.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linetally;
  Result<lomasim::Options> options = lomasim::ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "lomasim: %s\nRun lomasim --help for the options.\n",
                 options.error().message().c_str());
    return 2;
  }
  if (options->show_help) {
    std::fputs(lomasim::HelpText(), stdout);
    return 0;
  }
  RaiseDescriptorLimit();
  // A reader of our log that goes away must not end the simulator.
  signal(SIGPIPE, SIG_IGN);

  lomasim::Simulator simulator(*options);
  if (Status started = simulator.Start(); !started) {
    log::Error("cannot start", {{"error", started.error()}});
    return 1;
  }
  Status ran = simulator.Run();
  if (!ran) log::Error("simulator stopped", {{"error", ran.error()}});

  std::vector<lomasim::DeviceReport> reports = simulator.Reports();
  lomasim::LogReports(reports);
  if (!options->stats_file.empty()) {
    Status written =
        platform::WriteFileAtomic(options->stats_file, lomasim::StatsJson(reports), 0644);
    if (!written) {
      log::Error("cannot write stats file", {{"error", written.error()}});
      return 1;
    }
  }
  return ran ? 0 : 1;
}
