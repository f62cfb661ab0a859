/*
 * Runs and watches child programs for integration tests: a temporary directory that is removed on
 * destruction, small file read and write helpers, and a Process that forks and execs a program
 * with its output sent to files. Process builds argv, the merged environment and the three
 * descriptors before fork, so the child only redirects, clears its signal mask and execs. Wait
 * polls waitpid without blocking and caches the status. running() and the destructor both go
 * through Wait, so the child is reaped once and later calls reuse the stored status.
 */
#include "tests/integration/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The parent's environment, copied entry by entry so that variables not named in the overrides
// reach the child unchanged.
extern char** environ;

namespace linetally::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "linetally-it-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // and path_ is set only after it succeeds.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileOrEmpty(const std::string& path) {
  // A missing or unreadable file inserts no characters, so the result is an empty string rather
  // than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  // Parent directories are created first, so a nested path such as state/data/x works in a fresh
  // TempDir.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream is checked only after writing, so both a failed open and a failed write abort.
  if (!out) std::abort();
}

Process::Process(std::vector<std::string> argv, const std::string& stdoutPath,
                 const std::string& stderrPath,
                 const std::map<std::string, std::optional<std::string>>& env) {
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  // These pointers point into argv's own strings, which is why argv is taken by value and kept
  // alive until execve.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Any inherited entry whose name is in env is dropped, whether the override sets or removes
    // it; with {BROWSER: nullopt}, an inherited BROWSER=x is skipped and nothing is added back.
    if (env.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    // Only names with a value are appended, so an empty optional removes the variable.
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the exec'd program; only the dup2 copies on 0, 1 and
  // 2 survive exec, because dup2 does not copy the flag.
  int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) std::abort();

  pid_ = ::fork();
  // After fork, the child runs only dup2, sigprocmask, execve and _exit. execve takes args[0] as a
  // path with no PATH search, and status 127 reports that exec failed.
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The blocked-signal set survives both fork and exec, so it is emptied here; otherwise the
    // program would start with the test's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  // All three descriptors are closed in the parent before a failed fork aborts.
  if (pid_ < 0) std::abort();
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // The kill is followed by a wait so that the child is reaped and leaves no zombie.
    Wait(std::chrono::seconds(10));
  }
}

void Process::Signal(int signal) const { ::kill(pid_, signal); }

// A zero limit makes Wait a single non-blocking waitpid. After the child is reaped, the cached
// status keeps this false.
bool Process::running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // The cached status is returned because a second waitpid on an already reaped pid would fail.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its own code; death by a signal adds 128, so SIGTERM (15) gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // The deadline is checked after one poll, so a limit of zero still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so a condition that already holds returns true
  // even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 (addr is zeroed) lets the kernel choose a free loopback port, and
  // getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace linetally::testing
