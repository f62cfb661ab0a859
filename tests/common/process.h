// Process runs a program for a test: standard input from the null device,
// standard output and standard error in files, a bounded wait for its end,
// and its output lines read as it writes them. The child starts with a clean
// signal state (see platform::Spawn), whatever the test program has set up.
// Not thread-safe: one test thread drives a Process.

#ifndef LINETALLY_TESTS_COMMON_PROCESS_H_
#define LINETALLY_TESTS_COMMON_PROCESS_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/platform.h"

namespace linetally::testing {

// Changes to the test program's environment for a child: a value sets the
// variable, an empty optional removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class Process {
 public:
  // Starts argv[0] (a path) with the arguments that follow it. The two
  // files are created or truncated (they may be the same file). started()
  // tells whether the program runs; the reason it does not is on stderr.
  Process(std::vector<std::string> argv, const std::string& stdout_path,
          const std::string& stderr_path, const EnvironmentChanges& env = {});
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Sends `signal` (a POSIX signal number) unless the program has ended and
  // been waited for.
  void Signal(int signal);
  // Asks the program to stop in order (SIGTERM; Ctrl+Break on Windows)
  // unless it has ended and been waited for.
  void Stop();
  // The exit status (or 128 + n when signal n ended it) once the program
  // has ended within `limit`; nothing while it still runs or when it never
  // started.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool running();

  // The next line of standard output without its line end (LF or CR LF); nothing when no
  // whole line comes within `limit`, or when the program has ended and every
  // line has been read.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

 private:
  // Appends what the program wrote since the last call to pending_.
  void readNewOutput();

  int pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  platform::File stdout_reader_;  // opened on the first ReadLine
  std::string pending_;     // output read but not yet returned as lines
};

// Polls `condition` every 10 ms until it holds (true) or `limit` passes
// (false).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_PROCESS_H_
