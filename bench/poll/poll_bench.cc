// poll_bench: full poll cycles against the lomasim device simulator on
// loopback. Starts one IQ4 and one CW3 simulator on ports the system picks,
// runs the built-in command sets through PollDeviceMulti (one connection
// per cycle, as the collector does) and prints the median and spread of
// one cycle and the cycles per second.
//
//   poll_bench [--cycles N] [--lomasim PATH] [--checksum]
//              [--iq4 HOST:PORT --cw3 HOST:PORT]
//
// --iq4 and --cw3 poll simulators that already run instead (the CW3 one
// with checksums when --checksum is given): a build under test, such as the
// Windows one under wine, then polls the same simulator as the native one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/platform.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/connection.h"
#include "tests/common/platform_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Simulator {
  int pid = -1;
  std::string address;
};

// Starts `lomasim --type TYPE --listen 127.0.0.1:0 --quiet` and reads its
// "listening <type> <address>" line.
bool startSimulator(const std::string& path, const char* type, bool checksum, Simulator* sim) {
  linetally::platform::File out_read, out_write;
  if (!linetally::platform::MakePipe(&out_read, &out_write)) return false;
  std::vector<std::string> argv = {path, "--type", type, "--listen", "127.0.0.1:0", "--quiet"};
  if (checksum) argv.push_back("--checksum");
  linetally::Result<int> pid = linetally::platform::Spawn(argv, {-1, out_write.fd(), 2});
  if (!pid) {
    std::fprintf(stderr, "poll_bench: %s\n", pid.error().message().c_str());
    return false;
  }
  (void)out_write.Close();
  std::string line;
  char c;
  while (true) {
    linetally::Result<size_t> n = out_read.Read(&c, 1);
    if (!n || *n != 1 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  sim->pid = *pid;
  std::string expected = std::string("listening ") + type + " ";
  if (line.compare(0, expected.size(), expected) != 0) {
    std::fprintf(stderr, "poll_bench: unexpected simulator output: %s\n", line.c_str());
    return false;
  }
  sim->address = line.substr(expected.size());
  return true;
}

void stopSimulator(const Simulator& sim) {
  if (sim.pid <= 0) return;
  (void)linetally::platform::StopProcess(sim.pid);
  (void)linetally::platform::WaitProcess(sim.pid, std::chrono::seconds(30));
}

struct Figures {
  double median_us = 0;
  double p10_us = 0;
  double p90_us = 0;
  double cycles_per_second = 0;
  int failures = 0;
};

Figures run(const std::string& address, const std::vector<lomadata::CommandConfig>& commands,
            bool checksum, int cycles) {
  lomadata::ConnectionConfig config;
  config.Address = address;
  config.Timeout = std::chrono::seconds(5);
  config.RetryCount = 1;
  config.Checksum = checksum;

  Figures figures;
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(cycles));
  for (int i = 0; i < cycles / 10; ++i) {  // warm-up
    lomadata::NewConnection(config).PollDeviceMulti("bench", commands);
  }
  Clock::time_point start = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    Clock::time_point t0 = Clock::now();
    lomadata::PollResult result = lomadata::NewConnection(config).PollDeviceMulti("bench", commands);
    Clock::time_point t1 = Clock::now();
    if (!result.Success) {
      if (figures.failures++ == 0) {
        std::fprintf(stderr, "poll_bench: cycle failed: %s\n", result.Error->Message.c_str());
      }
    }
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  figures.median_us = samples[samples.size() / 2];
  figures.p10_us = samples[samples.size() / 10];
  figures.p90_us = samples[samples.size() * 9 / 10];
  figures.cycles_per_second = cycles / total;
  return figures;
}

void print(const char* label, const Figures& f) {
  std::printf("%-14s median %8.1f us   p10 %8.1f us   p90 %8.1f us   %8.0f cycles/s   failures %d\n",
              label, f.median_us, f.p10_us, f.p90_us, f.cycles_per_second, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 2000;
  std::string lomasim = LOMASIM_PATH;
  bool checksum = false;
  Simulator iq4, cw3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::max(10, std::atoi(argv[++i]));
    } else if (arg == "--lomasim" && i + 1 < argc) {
      lomasim = argv[++i];
    } else if (arg == "--checksum") {
      checksum = true;
    } else if (arg == "--iq4" && i + 1 < argc) {
      iq4.address = argv[++i];
    } else if (arg == "--cw3" && i + 1 < argc) {
      cw3.address = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: poll_bench [--cycles N] [--lomasim PATH] [--checksum] "
                   "[--iq4 HOST:PORT --cw3 HOST:PORT]\n");
      return 2;
    }
  }
  if (iq4.address.empty() != cw3.address.empty()) {
    std::fprintf(stderr, "poll_bench: --iq4 and --cw3 go together\n");
    return 2;
  }

  if (iq4.address.empty() && (!startSimulator(lomasim, "iq4", false, &iq4) ||
                              !startSimulator(lomasim, "cw3", checksum, &cw3))) {
    std::fprintf(stderr, "poll_bench: could not start %s\n", lomasim.c_str());
    stopSimulator(iq4);
    stopSimulator(cw3);
    return 1;
  }

  std::printf("%d cycles each, one connection per cycle, loopback\n", cycles);
  Figures iq4_figures = run(iq4.address, lomadata::DefaultIQ4Commands(), false, cycles);
  print("IQ4 (2 cmds)", iq4_figures);
  Figures cw3_figures = run(cw3.address, lomadata::DefaultCW3Commands(), checksum, cycles);
  print(checksum ? "CW3 (5, cksum)" : "CW3 (5 cmds)", cw3_figures);

  stopSimulator(iq4);
  stopSimulator(cw3);
  return iq4_figures.failures + cw3_figures.failures == 0 ? 0 : 1;
}
