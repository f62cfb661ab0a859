// Helpers for driving real programs from tests: a temporary directory, a
// child process with its output in files, and waiting on it with a limit.

#ifndef LINETALLY_TESTS_INTEGRATION_PROCESS_H_
#define LINETALLY_TESTS_INTEGRATION_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linetally::testing {

// A directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

// A child process whose standard output and error go to files.
class Process {
 public:
  // Starts `argv` with the environment changes `env` (an empty optional
  // removes the variable). Standard input is /dev/null.
  Process(std::vector<std::string> argv, const std::string& stdoutPath,
          const std::string& stderrPath,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit status (or 128 + signal) once the process has ended within
  // `limit`; nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A port on 127.0.0.1 that was free a moment ago.
int PickFreePort();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_INTEGRATION_PROCESS_H_
