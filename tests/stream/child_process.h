// ChildProcess starts a program for a test (the simulator, the runner) with
// its standard output on a pipe the test reads line by line and its
// standard error in a file, and ends it with a signal. Not thread-safe; one
// test thread drives it.

#ifndef LINETALLY_TESTS_STREAM_CHILD_PROCESS_H_
#define LINETALLY_TESTS_STREAM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace linetally::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with standard error going to `stderr_path`.
  bool Start(const std::vector<std::string>& argv, const std::string& stderr_path);

  // The next line of standard output without its line feed, or nothing when
  // the output ends or `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  void Signal(int signal_number);
  // The exit status, or -1 when the child did not end within `timeout`
  // (it is then killed), or 128+n when ended by signal n.
  int Wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  bool stdout_ended_ = false;
};

// A fresh directory under the system's temporary directory, removed with
// its files by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_STREAM_CHILD_PROCESS_H_
