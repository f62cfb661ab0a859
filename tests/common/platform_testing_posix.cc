// The tests' platform support on Linux and other POSIX systems (see
// platform_testing.h).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "internal/base/json_writer.h"
#include "tests/common/platform_testing.h"

// The process's own environment, passed to a child when Spawn is given none.
extern char** environ;

namespace linetally::platform {

Status SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // The overwrite flag 1 replaces an existing value.
  const int rc = value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  if (rc != 0) return Fail(SystemError("setenv", name, errno));
  return Ok();
}

const char* HomeVariable() { return "HOME"; }

namespace {
// What LimitFileSize replaced, for RestoreFileSizeLimit.
struct SavedFileSizeLimit {
  // True between a successful LimitFileSize and the next RestoreFileSizeLimit; a second
  // LimitFileSize fails while it is set.
  bool active = false;
  rlimit limit{};
  struct sigaction xfsz{};
};
SavedFileSizeLimit& savedFileSize() {
  static SavedFileSizeLimit saved;
  return saved;
}
}  // namespace

Status LimitFileSize(uint64_t bytes) {
  SavedFileSizeLimit& saved = savedFileSize();
  if (saved.active) return Fail(Error("file size limit already set"));
  if (getrlimit(RLIMIT_FSIZE, &saved.limit) != 0) return Fail(SystemError("getrlimit", "", errno));
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignored, the
  // write fails with EFBIG instead.
  if (sigaction(SIGXFSZ, &ignore, &saved.xfsz) != 0)
    return Fail(SystemError("sigaction", "SIGXFSZ", errno));
  rlimit small = saved.limit;
  // Only the soft limit is lowered; the hard limit is left alone, so the restore can raise it
  // back.
  small.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
    const int err = errno;
    // Undoes the signal change, so a failed call leaves nothing altered.
    sigaction(SIGXFSZ, &saved.xfsz, nullptr);
    return Fail(SystemError("setrlimit", "", err));
  }
  saved.active = true;
  return Ok();
}

Status RestoreFileSizeLimit() {
  SavedFileSizeLimit& saved = savedFileSize();
  if (!saved.active) return Ok();
  // Cleared before the calls, so after a failed restore a later call returns Ok without trying
  // again.
  saved.active = false;
  if (setrlimit(RLIMIT_FSIZE, &saved.limit) != 0) return Fail(SystemError("setrlimit", "", errno));
  if (sigaction(SIGXFSZ, &saved.xfsz, nullptr) != 0)
    return Fail(SystemError("sigaction", "SIGXFSZ", errno));
  return Ok();
}

namespace {
// What UseUpDescriptors took, for ReleaseDescriptors.
struct HeldDescriptors {
  bool active = false;
  rlimit limit{};
  std::vector<int> fds;
};
HeldDescriptors& heldDescriptors() {
  static HeldDescriptors held;
  return held;
}
}  // namespace

Status UseUpDescriptors() {
  HeldDescriptors& held = heldDescriptors();
  if (held.active) return Fail(Error("descriptors already used up"));
  if (getrlimit(RLIMIT_NOFILE, &held.limit) != 0) return Fail(SystemError("getrlimit", "", errno));
  // dup returns the lowest free descriptor. For example, with 0 to 5 open the probe is 6, the soft
  // limit becomes 14, and the loop below takes every free descriptor under 14. This requires
  // descriptor 0 to be open.
  const int probe = dup(0);
  if (probe < 0) return Fail(SystemError("dup", "", errno));
  close(probe);
  rlimit lowered = held.limit;
  lowered.rlim_cur = static_cast<rlim_t>(probe) + 8;
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return Fail(SystemError("setrlimit", "", errno));
  held.active = true;
  // The loop ends at the first failed dup, normally EMFILE once the lowered limit is reached.
  for (int fd; (fd = dup(0)) >= 0;) held.fds.push_back(fd);
  return Ok();
}

Status ReleaseDescriptors() {
  HeldDescriptors& held = heldDescriptors();
  if (!held.active) return Ok();
  for (int fd : held.fds) close(fd);
  held.fds.clear();
  held.active = false;
  if (setrlimit(RLIMIT_NOFILE, &held.limit) != 0) return Fail(SystemError("setrlimit", "", errno));
  return Ok();
}

Status SetTimeZone(const std::optional<std::string>& zone) {
  if (Status set = SetEnv("TZ", zone); !set) return set;
  // tzset rereads TZ, so local time conversions follow the new zone at once.
  tzset();
  return Ok();
}

Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment) {
  // Checked first because args[0] is read below.
  if (argv.empty()) return Fail("start process: no program given");
  std::vector<char*> args;
  // The vectors point into argv and environment, which outlive the call; posix_spawnp takes char*
  // const arrays.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (environment != nullptr) {
    for (const auto& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  // The program blocks SIGINT and SIGTERM (it takes them with sigwait) and
  // ignores SIGPIPE; the child starts with an empty mask and default actions
  // so that it can still be stopped with Ctrl+C or at log-off.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and default set above would not be applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] >= 0) {
      // The dup2 copy in the child does not carry close-on-exec, so a MakePipe end passed here
      // reaches the child even though the original is closed at exec.
      posix_spawn_file_actions_adddup2(&actions, stdio[target], target);
    } else {
      // Standard input gets /dev/null read-only; output and error get it write-only.
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                              environment != nullptr ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so rc is passed on.
  if (rc != 0) return Fail(SystemError("exec:", QuoteText(argv[0]), rc));
  return static_cast<int>(pid);
}

// Polls waitpid with WNOHANG every 10 ms. An exit status of 3 returns 3; a child ended by SIGTERM
// (15) returns 143.
Result<std::optional<int>> WaitProcess(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      return std::optional<int>(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
    }
    // done is 0 while the child runs; an interrupted call is retried.
    if (done < 0 && errno != EINTR) return Fail(SystemError("wait", std::to_string(pid), errno));
    // The deadline is checked after a look, so a zero limit still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status SignalProcess(int pid, int signal_number) {
  if (::kill(pid, signal_number) != 0) return Fail(SystemError("kill", std::to_string(pid), errno));
  return Ok();
}

Status StopProcess(int pid) { return SignalProcess(pid, SIGTERM); }

Status KillProcess(int pid) { return SignalProcess(pid, SIGKILL); }

Status MakePipe(File* read_end, File* write_end) {
  int ends[2];
  // Both ends are close-on-exec, so no child inherits them except through Spawn's dup2.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));
  *read_end = File(ends[0]);
  *write_end = File(ends[1]);
  return Ok();
}

bool HasFileModes() { return true; }

Result<FileAccess> ReadFileAccess(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Fail(SystemError("stat", path, errno));
  FileAccess access;
  // Any bit counts: a mode of 0640 reports "group", and 0604 reports "others".
  if ((info.st_mode & 070) != 0) access.others.push_back("group");
  if ((info.st_mode & 007) != 0) access.others.push_back("others");
  // Both the owner's read and write bits are required.
  access.user_allowed = (info.st_mode & 0600) == 0600;
  access.protected_list = true;  // nothing comes from the folder
  return access;
}

Status LetEveryoneRead(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Fail(SystemError("stat", path, errno));
  // Adds read for all (and search for directories) while keeping existing bits: 0600 becomes 0644,
  // 0700 becomes 0755; 07777 drops the file-type bits from st_mode.
  const mode_t wider = info.st_mode | (S_ISDIR(info.st_mode) ? 0755 : 0644);
  if (::chmod(path.c_str(), wider & 07777) != 0) return Fail(SystemError("chmod", path, errno));
  return Ok();
}

Status CheckPrivateFile(const std::string&) {
  return Fail(Error("the mode tells whether a file is private on POSIX",
                    std::make_error_code(std::errc::not_supported)));
}

Status RaiseSignal(int signal_number) {
  // raise delivers the signal to the calling thread and returns nonzero on failure.
  if (std::raise(signal_number) != 0)
    return Fail(SystemError("raise", std::to_string(signal_number), errno));
  return Ok();
}

}  // namespace linetally::platform
