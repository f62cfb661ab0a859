// Runs the real linetally binary for a test: a temporary state directory, a
// free port on 127.0.0.1, BROWSER pointing to a script that only records the
// URL it was given, and standard error (the log) in a file.

#ifndef LINETALLY_TESTS_INTEGRATION_PROGRAM_H_
#define LINETALLY_TESTS_INTEGRATION_PROGRAM_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/http_client.h"
#include "tests/common/process.h"

namespace linetally::testing {

class Program {
 public:
  // Starts linetally with `-state-dir stateDir` on a free port; `workDir`
  // holds its output files and the browser script. `launcher`, when given,
  // is put in front of the command line (a program that starts linetally,
  // such as prlimit with its options). Fails the test (and leaves running()
  // false) when it does not come up.
  Program(const std::string& state_dir, const std::string& work_dir,
          const std::vector<std::string>& launcher = {});
  ~Program();

  int port() const { return port_; }
  Process& process() { return *process_; }
  std::string Log() const;
  // Waits until the log holds `fragment` `count` times.
  bool WaitForLog(const std::string& fragment, std::chrono::milliseconds limit, int count = 1) const;
  // The URLs the browser script was started with.
  std::vector<std::string> BrowserCalls() const;
  // The "SigBlk" and "SigIgn" lines of the browser process's status.
  std::string BrowserSignals() const;

  HttpResponse Get(const std::string& target) const { return Fetch(port_, "GET", target); }
  HttpResponse Post(const std::string& target, const std::string& body = "") const {
    return Fetch(port_, "POST", target, {{"Content-Type", "application/json"}}, body);
  }

  // Sends `signal` and waits for the exit status.
  std::optional<int> Stop(int signal, std::chrono::milliseconds limit);

 private:
  std::string work_dir_;
  std::string log_path_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Number of times `fragment` occurs in `text`.
int Count(const std::string& text, const std::string& fragment);

// Writes a state directory `stateDir` whose registry holds one closed
// session `id` with about `bytes` bytes of IQ4 events (quotes and commas in
// the values); returns the id of its last event.
int WriteClosedSession(const std::string& state_dir, const std::string& id, size_t bytes);

std::string ProgramPath();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_INTEGRATION_PROGRAM_H_
