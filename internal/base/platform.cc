/*
 * Implements the platform interface with POSIX calls: home directory, random bytes, standard
 * error, network interfaces, starting a process, path helpers, directory creation and files. File
 * owns one descriptor and closes it in Close or its destructor. ReadFile and WriteFileAtomic are
 * built on File. Failures come back as SystemError values naming the operation, the path and the
 * error number. StartProcessWithLimit pairs Spawn with a detached thread that reaps or kills the
 * child, so the caller never waits for it.
 */
#include "internal/base/platform.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "internal/base/json_writer.h"

// Passed to posix_spawnp when no environment is given, so the child inherits this process's
// environment.
extern char** environ;

namespace linetally::platform {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  // Reached when HOME is unset or empty. getpwuid_r can report success with a null result when the
  // user has no entry, so both the return value and the result are checked.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Status RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may fill fewer bytes than asked, so the loop continues from `filled` until the
    // span is full.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("getrandom", "", errno));
    }
    filled += static_cast<size_t>(n);
  }
  return Ok();
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A partial write loops on the rest; a zero return, or any error other than EINTR, drops what
    // remains.
    if (n <= 0) return;  // nowhere to write
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::vector<NetworkInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SystemError("route ip+net", "", errno));
  std::vector<NetworkInterface> result;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists one entry per address; gather them per interface in
    // the order the interfaces first appear.
    NetworkInterface* iface = nullptr;
    // A linear search by name merges the per-address entries and keeps interfaces in first-seen
    // order.
    for (auto& existing : result) {
      if (existing.name == it->ifa_name) iface = &existing;
    }
    if (iface == nullptr) {
      result.push_back(NetworkInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0,
                                        (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &result.back();
    }
    // An entry without an address still registers its interface, so such an interface is listed
    // with an empty address list.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      iface->addresses.emplace_back(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      iface->addresses.emplace_back(bytes, bytes + 16);
    }
  }
  // Names and address bytes were copied into the result, so the list can be freed here.
  freeifaddrs(list);
  return result;
}

Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment) {
  if (argv.empty()) return Fail("start process: no program given");
  std::vector<char*> args;
  // The arrays point into the caller's strings, which live through the call, and each ends with
  // the null entry exec requires.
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    // Duplicates the given descriptors onto 0, 1 and 2 in the child. A dup2 copy does not carry
    // close-on-exec, so descriptors opened with O_CLOEXEC reach the child only as these three.
    posix_spawn_file_actions_adddup2(&actions, stdio[target], target);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                              environment != nullptr ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return Fail(SystemError("exec:", QuoteText(argv[0]), rc));
  return static_cast<int>(pid);
}

Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  File null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  File null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in.is_open() || !null_out.is_open()) return Fail(SystemError("open", "/dev/null", errno));
  Result<int> spawned = Spawn(argv, {null_in.fd(), null_out.fd(), null_out.fd()});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  // Reap the process in the background, ending it once the limit has passed.
  std::thread([pid, limit] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Polls without blocking every 50 ms. A nonzero return means the child was reaped or cannot
      // be waited for, and the thread ends. With a 10 s limit that is about 200 polls.
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the deadline the child is killed, then reaped with a blocking wait so that it leaves
    // no zombie.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Examples: ("a", "b") and ("a/", "b") both give "a/b"; an empty first piece returns the second
  // unchanged.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Examples: "x" gives ".", "/x" gives "/", "a/b/c" gives "a/b", and "a/b/" gives "a/b".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // Recursion stops at ".", at "/" or at a parent equal to the path. Each missing ancestor is made
  // with the same mode before its child.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may create the directory between stat and mkdir; that counts as success when
    // the result is a directory.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", path, err));
  }
  // The process umask may have narrowed the mode; set it exactly.
  chmod(path.c_str(), mode);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = file->Read(buf, sizeof(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = DirName(path);
  // Example: "/var/x/state.json" gives "/var/x/.state.json.tmp-XXXXXX". For a path without '/',
  // npos + 1 is 0, so the whole path becomes the name and the directory is ".". Keeping the
  // temporary in the same directory keeps the rename on one file system.
  std::string tmp = JoinPath(dir, "." + path.substr(path.find_last_of('/') + 1) + ".tmp-XXXXXX");
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(SystemError("open", tmp, errno));
  File file(fd);
  // Each failure after mkstemp removes the temporary file; the File object closes the descriptor.
  auto cleanup = [&] { unlink(tmp.c_str()); };
  if (fchmod(fd, mode) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("chmod", tmp, err));
  }
  if (auto s = file.Write(data); !s) {
    cleanup();
    return s;
  }
  // The data reaches disk before the rename, so the final name never points at unflushed content.
  if (fsync(fd) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("sync", tmp, err));
  }
  if (auto s = file.Close(); !s) {
    cleanup();
    return s;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("rename", tmp + " " + path, err));
  }
  // Make the rename itself durable.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors from opening or syncing the directory are not reported; the replacement has already
  // taken place.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return Ok();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held before the move. The self-check keeps a self-move from closing
    // its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  File file(fd);
  file.path_ = path;
  return file;
}

Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  // O_APPEND puts each write at the end of the file; `mode` applies only when the file is created,
  // and the umask can narrow it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  File file(fd);
  file.path_ = path;
  return file;
}

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(SystemError("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Fail(SystemError("close", path_, EBADF));
  // The descriptor is released whatever close reports.
  const int rc = ::close(fd_);
  // errno is saved at once. fd_ is cleared before returning, so the destructor does not close a
  // number that may already belong to another file.
  const int err = errno;
  fd_ = -1;
  // EINTR is taken as success because the descriptor is gone either way; a second Close fails with
  // EBADF.
  if (rc != 0 && err != EINTR) return Fail(SystemError("close", path_, err));
  return Ok();
}

int32_t LocalUTCOffset(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm local;
  if (localtime_r(&secs, &local) == nullptr) return 0;
  // tm_gmtoff counts seconds east of UTC, so +02:00 gives 7200; a failed conversion gives 0.
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace linetally::platform
