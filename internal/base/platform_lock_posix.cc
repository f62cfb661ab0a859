// The platform layer's file lock on Linux and other POSIX systems: flock,
// which belongs to the open file and ends with it or with the process.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

// The holder's text is a process id and a line end: a few bytes.
constexpr size_t kMaxHolderText = 256;

}  // namespace

Result<FileLock> TryLockFile(const std::string& path, unsigned mode, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  FileLock lock;
  lock.file = File(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return Fail(SystemError("lock", path, errno));
    char buf[kMaxHolderText];
    const ssize_t got = ::pread(fd, buf, sizeof(buf), 0);
    if (got > 0) lock.holder.assign(buf, static_cast<size_t>(got));
    lock.file = File();
    return lock;
  }
  if (::ftruncate(fd, 0) != 0) return Fail(SystemError("truncate", path, errno));
  if (Status written = lock.file.Write(text); !written) return std::unexpected(written.error());
  lock.taken = true;
  return lock;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace linetally::platform
