/*
 * Starts the lomasim program in its own scratch directory and learns where its devices listen.
 * commandLine builds the argument list. The constructor reads standard output for one "listening"
 * line per expected device, recording each address and port, and sets ok_ only when all arrived
 * with a non-zero port. Log and WaitForLog reread the log file on every call.
 */
#include "tests/common/lomasim.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/integer.h"
#include "tests/common/files.h"

namespace linetally::testing {
namespace {

constexpr std::string_view kListening = "listening ";

// The port at the end of "<host>:<port>"; 0 when there is none.
uint16_t portOf(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return ParseInteger<uint16_t>(address.substr(colon + 1)).value_or(0);
}

}  // namespace

std::vector<std::string> Lomasim::commandLine(const std::vector<std::string>& args,
                                              const std::string& dir) {
  std::vector<std::string> argv = {LOMASIM_BINARY};
#if defined(LINETALLY_TEST_PROGRAM_EMULATOR)
  argv.insert(argv.begin(), LINETALLY_TEST_PROGRAM_EMULATOR);
#endif
  // Unless the caller passes its own "--listen", the program binds port 0 on loopback and reports
  // the chosen port in its listening lines.
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  }
  for (std::string arg : args) {
    // The search resumes after the inserted text, so a directory containing "$DIR" is not expanded
    // again; "$DIR/x" with dir "/tmp/a" becomes "/tmp/a/x".
    for (size_t at = arg.find("$DIR"); at != std::string::npos; at = arg.find("$DIR", at + dir.size())) {
      arg.replace(at, 4, dir);
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

Lomasim::Lomasim(const std::vector<std::string>& args, int devices)
    : process_(commandLine(args, dir_.path()), dir_.Join("lomasim.out"), dir_.Join("lomasim.log")) {
  if (!process_.started()) {
    ADD_FAILURE() << "cannot start " << LOMASIM_BINARY;
    return;
  }
  // The 30 seconds cover all devices together, not each line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (static_cast<int>(addresses_.size()) < devices) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = process_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    // "listening <type> <address>"
    if (!line->starts_with(kListening)) continue;
    size_t space = line->find(' ', kListening.size());
    if (space == std::string::npos) continue;
    std::string address = line->substr(space + 1);
    lines_.push_back(*line);
    addresses_.push_back(address);
    ports_.push_back(portOf(address));
  }
  ok_ = static_cast<int>(addresses_.size()) == devices &&
        std::find(ports_.begin(), ports_.end(), 0) == ports_.end();
  if (!ok_) {
    ADD_FAILURE() << "lomasim printed " << lines_.size() << " of " << devices
                  << " listening lines; output:\n"
                  << ReadFileOrEmpty(dir_.Join("lomasim.out")) << "log:\n"
                  << Log();
  }
}

std::string Lomasim::Log() const { return ReadFileOrEmpty(log_path()); }

bool Lomasim::WaitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
}

std::optional<int> Lomasim::Stop(std::chrono::milliseconds limit) {
  process_.Stop();
  return process_.Wait(limit);
}

}  // namespace linetally::testing
