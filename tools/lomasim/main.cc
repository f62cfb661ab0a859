// lomasim: a LomaData device simulator for tests and demonstrations. See
// README.md in this directory and `lomasim --help`.

#include <cstdio>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "tools/lomasim/device_stats.h"
#include "tools/lomasim/options.h"
#include "tools/lomasim/simulator.h"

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
  // Many devices and connections need many descriptors: use all we may.
  if (Status raised = platform::RaiseOpenFileLimit(); !raised) {
    log::Warn("cannot raise the open file limit", {{"error", raised.error()}});
  }
  // A reader of our log that goes away must not end the simulator.
  platform::IgnoreBrokenPipe();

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
