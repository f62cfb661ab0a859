// The platform layer on Linux and other POSIX systems.

#include "internal/base/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <locale.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/json_writer.h"

// Carries the platform layer's POSIX side: environment and host queries, resource limits, random
// bytes, stderr output, memory use, time conversion, stop signals, network lookups, background
// child processes, and path and file operations. Most functions wrap one system call, retry it
// when EINTR interrupts it, and turn a failure into a Result or Status built from SystemError with
// an operation name and a path. File holds a descriptor, a path used only in error text, and an
// owned_ flag that lets StandardOutput wrap descriptor 1 without ever closing it. CatchStopSignals
// has to run before any other thread starts, so that SIGINT and SIGTERM stay blocked everywhere
// and only WaitForStopSignal takes them. Atomic writes go to a synced temporary file in the same
// directory, which is renamed over the target before the directory itself is synced.
extern char** environ;

namespace linetally::platform {

// A non-empty $HOME wins. Otherwise the password entry for the real user id is used, and an empty
// home in either place counts as missing.
Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r reports ERANGE if the entry's strings need more room than this. The function then
  // fails as if no home were found.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

// Unlike HomeDir, a variable that is set but empty yields an empty string here, not nullopt.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> HostName() {
  // The extra byte leaves room for a terminator. gethostname may truncate without writing one, so
  // the last byte is forced to zero below.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name)) != 0) return Fail(SystemError("hostname", "", errno));
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  // environ ends with a null pointer. Each entry is copied as its whole "NAME=value" text.
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string ErrnoText(int errno_value) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in `buf`.
  return strerror_r(errno_value, buf, sizeof(buf));
}

// On POSIX, system codes are errno values, so both texts come from strerror_r.
std::string SystemCodeText(int code) { return ErrnoText(code); }

// Parses in the C locale so the decimal separator is always '.', whatever LC_NUMERIC the process
// has. The locale is created once, on the first call, and kept for the life of the process.
double StrtodC(const char* text, char** end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, end, c_locale);
}

// Lifts the soft descriptor limit to the hard one. For example, soft 1024 with hard 524288 becomes
// 524288 for both; if soft already equals hard, nothing changes.
Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SystemError("getrlimit", "", errno));
  if (limit.rlim_cur >= limit.rlim_max) return Ok();
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SystemError("setrlimit", "", errno));
  return Ok();
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  // 0 stands for both a failed query and an unlimited soft limit, so callers cannot tell the two
  // apart.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// getrandom may fill fewer bytes than asked or be interrupted, so the loop keeps filling from
// where it stopped. An empty span returns Ok without a call.
Status RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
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
    // An error other than EINTR, or a write of zero bytes, drops the rest of the text, because
    // there is no other place to report it.
    if (n <= 0) return;  // nowhere to write
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Any field that cannot be read keeps the value MemoryUse{} gives it.
MemoryUse ProcessMemory() {
  MemoryUse use;
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) use.peak_kib = usage.ru_maxrss;  // KiB on Linux
  // /proc/self/statm: total and resident pages.
  if (File statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)); statm.is_open()) {
    char text[128] = {};
    // Reads one byte less than the buffer, so the zeroed last byte always terminates the text for
    // sscanf.
    Result<size_t> n = statm.Read(text, sizeof(text) - 1);
    long pages = 0, resident = 0;
    if (n && std::sscanf(text, "%ld %ld", &pages, &resident) == 2) {
      // statm counts pages, so the resident count is scaled by the page size in KiB. For example,
      // 1000 pages of 4096 bytes give 1000 * 4 = 4000 KiB.
      use.resident_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
  }
  return use;
}

// ---- Clock and calendar ----

std::tm UtcTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  // Zero-initialized, so a failed conversion returns an all-zero tm rather than garbage.
  std::tm parts{};
  gmtime_r(&t, &parts);
  return parts;
}

std::tm LocalTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  // tm_gmtoff is in seconds east of UTC. For example, 3600 for UTC+1, and -18000 for UTC-5.
  return static_cast<int32_t>(LocalTime(unix_seconds).tm_gmtoff);
}

// ---- Stop signals ----

namespace {

// CatchStopSignals and WaitForStopSignal must use the same set, so both build it here.
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

const char* StopSignalName(StopSignal signal) {
  // Any value other than kInterrupt is named "terminated".
  return signal == StopSignal::kInterrupt ? "interrupt" : "terminated";
}

void CatchStopSignals() {
  // The signals are taken from the queue by sigwait; blocked here, before
  // any other thread exists, they stay blocked in every thread. They stay
  // blocked during shutdown too, which absorbs a second Ctrl+C.
  const sigset_t set = stopSignalSet();
  // pthread_sigmask changes only the calling thread. Threads started later inherit its mask, which
  // is why the call must come first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  IgnoreBrokenPipe();
}

StopSignal WaitForStopSignal() {
  const sigset_t set = stopSignalSet();
  int received = 0;
  // sigwait returns an error number rather than setting errno. The loop retries until it returns 0
  // with a signal from the set.
  while (sigwait(&set, &received) != 0) {
  }
  // Only SIGINT and SIGTERM are in the set, so anything that is not SIGINT is SIGTERM.
  return received == SIGINT ? StopSignal::kInterrupt : StopSignal::kTerminate;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

// Nothing to do here: once CatchStopSignals has blocked the stop signals, they queue for sigwait.
void AcceptStopRequests() {}

SignalNumbers Signals() { return {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGKILL, SIGPIPE}; }

// ---- Network ----

Result<std::vector<NetworkInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SystemError("route ip+net", "", errno));
  std::vector<NetworkInterface> result;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists one entry per address; gather them per interface in
    // the order the interfaces first appear.
    NetworkInterface* iface = nullptr;
    // Finds the interface by name. The pointer into result stays valid because push_back only
    // happens when no match was found.
    for (auto& existing : result) {
      if (existing.name == it->ifa_name) iface = &existing;
    }
    if (iface == nullptr) {
      result.push_back(NetworkInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0,
                                        (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &result.back();
    }
    // An entry with no address still registers its interface, so such an interface is listed with
    // an empty address list.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      // Keeps the raw address in network byte order, 4 bytes for IPv4 and 16 for IPv6. Other
      // families, such as link-layer entries, are skipped.
      iface->addresses.emplace_back(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      iface->addresses.emplace_back(bytes, bytes + 16);
    }
  }
  // Freed only after the names and addresses were copied, because they point into this list.
  freeifaddrs(list);
  return result;
}

Result<std::vector<HostAddress>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The stream hint gives one result per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Saved at once, because later calls may overwrite errno. EAI_SYSTEM means the real cause is in
  // errno.
  const int saved_errno = errno;
  if (status == EAI_SYSTEM) {
    std::error_code code(saved_errno, std::generic_category());
    return Fail(Error(ErrorCodeText(code), code));
  }
  if (status != 0) {
    std::string text = gai_strerror(status);
    // Lowercases the first letter so the text reads well inside a longer message. For example,
    // "Name or service not known" becomes "name or service not known".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(std::move(text));
  }
  std::vector<HostAddress> addresses;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* bytes =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      // IPv4 has no scope. IPv6 keeps its scope id, which link-local addresses need in order to be
      // reached.
      addresses.push_back(HostAddress{{bytes, bytes + 4}, 0});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      addresses.push_back(HostAddress{{bytes, bytes + 16}, sin6->sin6_scope_id});
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  return addresses;
}

bool ListenReusesAddress() { return true; }

std::optional<std::vector<uint8_t>> ParseIPAddress(const std::string& text) {
  uint8_t bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 16);
  return std::nullopt;
}

// ---- Processes ----

namespace {

// Starts `argv` (looked up on PATH) with its standard streams on the null
// device. The program blocks SIGINT and SIGTERM (it takes them with sigwait)
// and ignores SIGPIPE; the child starts with an empty mask and default
// actions so that it can still be stopped with Ctrl+C or at log-off.
Result<pid_t> spawnQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start process: no program given");
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers, but it does not change the strings. argv outlives the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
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
  // Ignored dispositions survive exec, so SIGPIPE must be reset to its default here along with the
  // two stop signals.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    // Descriptors 0, 1 and 2 of the child open /dev/null: read-only for input, write-only for
    // output and error.
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                     target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // Looks up args[0] on PATH and hands the child this process's environment.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number directly rather than through errno.
  if (rc != 0) return Fail(SystemError("exec:", QuoteText(argv[0]), rc));
  return pid;
}

}  // namespace

Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  Result<pid_t> spawned = spawnQuiet(argv);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  // Reap the process in the background, ending it once the limit has passed.
  std::thread([pid, limit] {
    // Polls every 50 ms until the deadline. waitpid returns the pid once the child is reaped, or
    // -1 on error; either way the watch ends.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the deadline the child is killed, and the blocking wait then reaps it so no zombie
    // remains.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return Ok();
}

// ---- Paths and files ----

std::string JoinPath(std::string_view a, std::string_view b) {
  // JoinPath("a", "b") and JoinPath("a/", "b") both give "a/b". An empty first part gives b
  // unchanged.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  // "a/b/c" gives "a/b", "file" gives ".", "/file" gives "/", and "a/b/" gives "a/b".
  const size_t slash = path.find_last_of('/');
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
  // Recursion stops at "." or "/", and wherever DirName no longer shortens the path.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have created the directory in the meantime; that still counts as
    // success.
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
  // Reads in 64 KiB chunks until Read returns 0 at end of file.
  char buf[65536];
  for (;;) {
    auto n = file->Read(buf, sizeof(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

namespace {

// `secret`: the temporary file must come out private before the data goes
// in (see WriteSecretFile).
Status writeAtomic(const std::string& path, std::string_view data, unsigned mode, bool secret) {
  const std::string dir = DirName(path);
  // "/etc/x/conf.json" becomes "/etc/x/.conf.json.tmp-XXXXXX". With no slash, npos + 1 is 0, so
  // "conf.json" becomes "./.conf.json.tmp-XXXXXX". Staying in the target's directory keeps the
  // later rename on one filesystem.
  std::string tmp = JoinPath(dir, "." + path.substr(path.find_last_of('/') + 1) + ".tmp-XXXXXX");
  // mkstemp replaces the X's in place and creates the file with mode 0600.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(SystemError("open", tmp, errno));
  File file(fd);
  auto cleanup = [&] { unlink(tmp.c_str()); };
  if (fchmod(fd, mode) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("chmod", tmp, err));
  }
  if (secret) {
    struct stat st{};
    // The mode is checked after fchmod, because some filesystems do not keep the bits they are
    // given. Any group or other bit left set refuses the secret.
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
      cleanup();
      return Fail("make " + path +
                  " private: the drive keeps other permissions than those asked for, so other "
                  "users of this computer could read it; keep it on a drive that keeps them");
    }
  }
  // On any failure, cleanup removes the temporary name, and File's destructor closes the
  // descriptor.
  if (auto s = file.Write(data); !s) {
    cleanup();
    return s;
  }
  // The data is synced before the rename, so the target never names a file whose contents may not
  // be on disk yet.
  if (fsync(fd) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("sync", tmp, err));
  }
  if (auto s = file.Close(); !s) {
    cleanup();
    return s;
  }
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return Fail(SystemError("rename", tmp + " " + path, err));
  }
  // Make the rename itself durable.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    // A failed directory sync is ignored: by then the new file is already in place.
    fsync(dir_fd);
    close(dir_fd);
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return writeAtomic(path, data, mode, false);
}

Status WriteSecretFile(const std::string& path, std::string_view data) {
  return writeAtomic(path, data, 0600, true);
}

Status SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which could change it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("sync", path, err));
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(SystemError("rename", from + " " + to, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  // A file that is already missing counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", path, errno));
  return Ok();
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = JoinPath(base != nullptr && base[0] != '\0' ? base : "/tmp",
                                 std::string(prefix) + "XXXXXX");
  // mkdtemp fills in the X's and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("mkdir", pattern, errno));
  return pattern;
}

Status RemoveDir(const std::string& path) {
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", path, errno));
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Fail(SystemError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells the two apart, so it is
  // cleared first.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return Fail(SystemError("read", path, err));
  return names;
}

namespace {

FileInfo infoFrom(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  info.mode = st.st_mode & 07777;
  return info;
}

FileIdentity identityFrom(const struct stat& st) {
  // The device and inode pair identifies one file, whatever path reached it.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return infoFrom(st);
}

Result<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return identityFrom(st);
}

File::~File() {
  // Only an owned descriptor is closed, which spares standard output.
  if (fd_ >= 0 && owned_) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), path_(std::move(other.path_)) {
  // The moved-from File holds -1, so its destructor closes nothing.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File File::StandardOutput() {
  File file(STDOUT_FILENO);
  // Not owned, so destroying or closing this File leaves descriptor 1 open.
  file.owned_ = false;
  file.path_ = "standard output";
  return file;
}

Result<File> File::Create(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  File file(fd);
  file.path_ = path;
  return file;
}

Result<File> File::OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  File file(fd);
  file.path_ = path;
  return file;
}

Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  // With O_APPEND, every write lands at the current end, even if another writer has extended the
  // file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  File file(fd);
  file.path_ = path;
  return file;
}

// A short read is returned as it is, and 0 means end of file.
Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(SystemError("read", path_, errno));
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  for (;;) {
    // pread does not move the file offset that Read and Write use.
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(SystemError("read", path_, errno));
  }
}

Status File::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(SystemError("seek", path_, errno));
  }
  return Ok();
}

Status File::Write2(std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  size_t remaining = a.size() + b.size();
  int index = 0;
  while (remaining > 0) {
    const ssize_t n = ::writev(fd_, parts + index, 2 - index);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    // A short write: skip what went out and write the rest.
    size_t done = static_cast<size_t>(n);
    remaining -= done;
    // The loop also steps over empty parts. For example, parts of 3 and 5 bytes with 4 written:
    // done becomes 1, index becomes 1, and part 1 shrinks to 4 bytes starting 1 further on.
    while (index < 2 && done >= parts[index].iov_len) {
      done -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
      parts[index].iov_len -= done;
    }
  }
  return Ok();
}

Result<int64_t> File::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(SystemError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::Sync() {
  struct stat st;
  // Pipes and terminals cannot be synced, so anything other than a regular file returns Ok without
  // a call.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Ok();
  if (::fsync(fd_) != 0) return Fail(SystemError("sync", path_, errno));
  return Ok();
}

Status File::SyncData() {
#if defined(__linux__)
  // fdatasync skips metadata, such as timestamps, that is not needed to read the data back.
  if (::fdatasync(fd_) != 0) return Fail(SystemError("sync", path_, errno));
#else
  if (::fsync(fd_) != 0) return Fail(SystemError("sync", path_, errno));
#endif
  return Ok();
}

Status File::Truncate(int64_t size) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return Ok();
    if (errno == EINTR) continue;
    return Fail(SystemError("truncate", path_, errno));
  }
}

Result<FileIdentity> File::Identity() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(SystemError("stat", path_, errno));
  return identityFrom(st);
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
    // Partial writes are continued from where they stopped until all the data has gone out.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Close() {
  // A second Close, or a Close on a moved-from File, fails with EBADF.
  if (fd_ < 0) return Fail(SystemError("close", path_, EBADF));
  // The descriptor is released whatever close reports.
  if (!owned_) {
    fd_ = -1;
    return Ok();
  }
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  // EINTR is treated as success because the descriptor is already released. Retrying could close a
  // descriptor that was reused in the meantime.
  if (rc != 0 && err != EINTR) return Fail(SystemError("close", path_, err));
  return Ok();
}

}  // namespace linetally::platform
