#include "tests/common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/base/platform.h"

extern char** environ;

namespace linetally::testing {
namespace {

constexpr std::chrono::milliseconds kPollInterval(10);

// The test program's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> ChildEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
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
  const std::vector<std::string> environment = ChildEnvironment(env);

  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int out = ::open(stdout_path.c_str(), flags, 0600);
  int err = stderr_path == stdout_path ? ::dup(out) : ::open(stderr_path.c_str(), flags, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    std::fprintf(stderr, "cannot open the files for %s: %s\n", argv[0].c_str(), std::strerror(errno));
  } else {
    Result<int> spawned = platform::Spawn(argv, {in, out, err}, &environment);
    if (spawned) {
      pid_ = *spawned;
    } else {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), spawned.error().message().c_str());
    }
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (in >= 0) ::close(in);
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_reader_ >= 0) ::close(stdout_reader_);
}

void Process::Signal(int signal) {
  if (started() && !status_) ::kill(pid_, signal);
}

bool Process::running() { return started() && !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (!started() || status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void Process::ReadNewOutput() {
  if (stdout_reader_ < 0) stdout_reader_ = ::open(stdout_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (stdout_reader_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stdout_reader_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending_.append(buf, static_cast<size_t>(n));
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
      return line;
    }
    // Whether it had ended is asked before reading: what it wrote before
    // its end is then all in the file.
    bool ended = !running();
    size_t before = pending_.size();
    ReadNewOutput();
    if (pending_.find('\n', before) != std::string::npos) continue;
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace linetally::testing
