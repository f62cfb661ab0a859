/*
 * Runs a child through platform::Spawn with standard input on the null device, its output in files
 * and the test program's environment with changes applied. The pid and, once seen, the exit status
 * are the shared state: Wait caches the status, which running, Signal and Stop consult. ReadLine
 * follows the output file through its own read descriptor, polling every kPollInterval and keeping
 * partial output in pending_ until a line end arrives.
 */
#include "tests/common/platform_testing.h"
#include "tests/common/process.h"

#include <cstdio>
#include <thread>

#include "internal/base/platform.h"

namespace linetally::testing {
namespace {

constexpr std::chrono::milliseconds kPollInterval(10);

// The test program's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> childEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (std::string& entry : platform::Environment()) {
    if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::string& stdout_path,
                 const std::string& stderr_path, const EnvironmentChanges& env)
    : stdout_path_(stdout_path) {
  if (argv.empty()) return;
  const std::vector<std::string> environment = childEnvironment(env);

  // When both paths match, err is an empty placeholder that is never used, so the file is created
  // only once.
  Result<platform::File> out = platform::File::Create(stdout_path, 0600);
  // One file for both streams shares one descriptor, so their lines interleave
  // in the order written.
  Result<platform::File> err = stderr_path == stdout_path
                                   ? Result<platform::File>(platform::File())
                                   : platform::File::Create(stderr_path, 0600);
  if (!out || !err) {
    std::fprintf(stderr, "cannot open the files for %s: %s\n", argv[0].c_str(),
                 (!out ? out.error() : err.error()).message().c_str());
    return;
  }
  const int out_fd = out->fd();
  const int err_fd = stderr_path == stdout_path ? out_fd : err->fd();
  // Standard input -1 means the null device. A failed spawn leaves pid_ at -1, so started() is
  // false.
  Result<int> spawned = platform::Spawn(argv, {-1, out_fd, err_fd}, &environment);
  if (spawned) {
    pid_ = *spawned;
  } else {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), spawned.error().message().c_str());
  }
}

// Errors are ignored; the wait reaps the killed child so the platform forgets its pid.
Process::~Process() {
  if (running()) {
    (void)platform::KillProcess(pid_);
    (void)platform::WaitProcess(pid_, std::chrono::hours(1));
  }
}

void Process::Signal(int signal) {
  if (started() && !status_) (void)platform::SignalProcess(pid_, signal);
}

void Process::Stop() {
  if (started() && !status_) (void)platform::StopProcess(pid_);
}

bool Process::running() { return started() && !Wait(std::chrono::milliseconds(0)).has_value(); }

// A cached status is returned without asking again, since the platform forgets a pid after one
// successful wait; a failed wait reads as still running.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (!started() || status_) return status_;
  Result<std::optional<int>> ended = platform::WaitProcess(pid_, limit);
  if (!ended) return std::nullopt;
  status_ = *ended;
  return status_;
}

// Reads to the end: a zero-byte read or an error stops. The descriptor stays open, so each call
// continues where the last stopped; if opening fails, the next call tries again.
void Process::readNewOutput() {
  if (!stdout_reader_.is_open()) {
    Result<platform::File> opened = platform::File::OpenRead(stdout_path_);
    if (!opened) return;
    stdout_reader_ = std::move(*opened);
  }
  char buf[4096];
  for (;;) {
    Result<size_t> n = stdout_reader_.Read(buf, sizeof(buf));
    if (!n || *n == 0) return;
    pending_.append(buf, *n);
  }
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      // A Windows program's text output ends its lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Whether it had ended is asked before reading: what it wrote before
    // its end is then all in the file.
    bool ended = !running();
    size_t before = pending_.size();
    readNewOutput();
    // Only bytes from before on are searched; earlier ones held no line end.
    if (pending_.find('\n', before) != std::string::npos) continue;
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The condition is tested before the clock, so one already true returns true even with a zero
// limit.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace linetally::testing
