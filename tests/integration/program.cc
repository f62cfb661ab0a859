/*
 * Starts the real linetally binary for a test and reads back what it wrote. The constructor writes
 * a shell script that BROWSER names. The script saves its SigBlk and SigIgn status lines and
 * appends its first argument to a file. The constructor then launches the binary on a picked port
 * and polls the log until the server reports it is starting or the child ends. Log, WaitForLog,
 * BrowserCalls and BrowserSignals reread files on every call, so they see output as it arrives.
 * WriteClosedSession builds a state directory by hand.
 */
#include "tests/integration/program.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/loopback.h"

namespace linetally::testing {

// The path comes from a build-time macro, not from a search.
std::string ProgramPath() { return LINETALLY_BINARY; }

int Count(const std::string& text, const std::string& fragment) {
  int n = 0;
  // Each search starts after the previous match, so matches do not overlap: "aa" occurs twice in
  // "aaaa", not three times.
  for (size_t pos = text.find(fragment); pos != std::string::npos;
       pos = text.find(fragment, pos + fragment.size())) {
    ++n;
  }
  return n;
}

Program::Program(const std::string& state_dir, const std::string& work_dir,
                 const std::vector<std::string>& launcher)
    : work_dir_(work_dir) {
  const std::string script = work_dir + "/browser.sh";
  // work_dir is put inside single quotes in the script, so the output paths survive spaces.
  WriteExecutableOrDie(script, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign)' /proc/self/status > '" +
                                   work_dir + "/browser-signals'\necho \"$1\" >> '" + work_dir +
                                   "/browser-calls'\n");
  // The counter is shared by every Program in the test binary, so each attempt gets a new log
  // file, such as linetally-1.log and then linetally-2.log, and a retry never reads the failed
  // attempt's log.
  static int instance = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = PickFreePort();
    log_path_ = work_dir + "/linetally-" + std::to_string(++instance) + ".log";
    // Launcher arguments come first, so the binary and its flags become arguments of the launcher.
    std::vector<std::string> argv = launcher;
    for (std::string arg : {ProgramPath(), std::string("-port"), std::to_string(port_),
                            std::string("-state-dir"), state_dir}) {
      argv.push_back(std::move(arg));
    }
    process_ = std::make_unique<Process>(
        std::move(argv), work_dir + "/stdout", log_path_,
        std::map<std::string, std::optional<std::string>>{{"BROWSER", script}});
    // The wait also ends when the child exits, so a start-up failure is not waited out for the
    // full 20 seconds.
    bool up = WaitUntil(
        [&] { return Log().find("HTTP server starting") != std::string::npos || !process_->running(); },
        std::chrono::seconds(20));
    // Both checks are needed, because the wait also returns true when the process has ended.
    if (up && process_->running()) return;
    // Another program took the port between the pick and the bind: try again.
    if (Log().find("address already in use") == std::string::npos) break;
  }
  // Reached after five port clashes or any other start-up failure. process_ still holds the ended
  // child, so running() is false.
  ADD_FAILURE() << "linetally did not start:\n" << Log();
}

Program::~Program() {
  // The destructor uses the platform's kill signal: the tests want an immediate end, not an
  // ordered shutdown.
  if (process_ && process_->running()) {
    process_->Signal(platform::Signals().kill);
    process_->Wait(std::chrono::seconds(10));
  }
}

std::string Program::Log() const { return ReadFileOrEmpty(log_path_); }

bool Program::WaitForLog(const std::string& fragment, std::chrono::milliseconds limit,
                         int count) const {
  // The log is reread and counted on each poll, so count 2 waits for a second occurrence of the
  // fragment.
  return WaitUntil([&] { return Count(Log(), fragment) >= count; }, limit);
}

std::vector<std::string> Program::BrowserCalls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFileOrEmpty(work_dir_ + "/browser-calls"));
  // The script appends one line per launch, so each element is one browser start.
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::string Program::BrowserSignals() const {
  return ReadFileOrEmpty(work_dir_ + "/browser-signals");
}

std::optional<int> Program::Stop(int signal, std::chrono::milliseconds limit) {
  process_->Signal(signal);
  return process_->Wait(limit);
}

int WriteClosedSession(const std::string& state_dir, const std::string& id, size_t bytes) {
  std::string events;
  // The extra room covers the last record, which may go past bytes.
  events.reserve(bytes + 512);
  int n = 0;
  // The loop stops once the size reaches bytes, so the file is at least bytes long and exceeds
  // that by less than one record; a bytes of 0 gives an empty file and returns 0.
  while (events.size() < bytes) {
    ++n;
    events += "{\"id\":" + std::to_string(n) +
              ",\"timestamp\":\"2026-06-24T18:57:20.123456789Z\",\"device_ip\":\"192.168.1.50\","
              "\"command\":\"general\",\"success\":true,\"data\":{\"a\":\"say \\\"hi\\\", twice\","
              "\"product\":\"P" + std::to_string(n) + "\",\"rejects\":\"12\"}}\n";
  }
  // The file name follows the data_file entry written to the registry below.
  WriteFileOrDie(state_dir + "/data/events-" + id + ".jsonl", events);
  WriteFileOrDie(state_dir + "/state.json", R"({
  "device_history": [
    {
      "id": ")" + id + R"(",
      "ip": "192.168.1.50",
      "type": "iq4",
      "connected_at": "2026-06-24T18:57:00Z",
      "disconnected_at": "2026-06-24T19:00:00Z",
      "data_file": "events-)" + id + R"(.jsonl",
      "event_count": 1
    }
  ]
})");
  // Event ids run from 1 to n, so n is the id of the last event.
  return n;
}

}  // namespace linetally::testing
