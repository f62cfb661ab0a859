// The platform layer's file lock on Windows: LockFileEx on one byte far past
// the holder's text, so that the text stays readable to the process that
// was refused. The system releases the lock when its handle is closed or
// the process ends, however it ends.

#include "internal/base/platform_windows.h"

#include <fcntl.h>
#include <io.h>

#include "internal/base/platform.h"

namespace linetally::platform {

namespace {

// The holder's text is a process id and a line end: a few bytes.
constexpr DWORD kMaxHolderText = 256;
// The locked byte: far past any text, inside the range a file may have.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

Result<FileLock> TryLockFile(const std::string& path, unsigned mode, std::string_view text) {
  Result<SECURITY_ATTRIBUTES*> security = NewFileSecurity(mode);
  if (!security) return Fail(Wrap("make " + path + " private", security.error()));
  const std::wstring wide_path = Widen(path);
  HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, *security,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  FileLock lock;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(handle);
      return Fail(WinError("lock", path, err));
    }
    char buf[kMaxHolderText];
    DWORD got = 0;
    if (::ReadFile(handle, buf, sizeof(buf), &got, nullptr) && got > 0)
      lock.holder.assign(buf, got);
    CloseHandle(handle);
    return lock;
  }
  auto fail = [&](std::string_view operation) {
    const DWORD err = GetLastError();
    CloseHandle(handle);
    return Fail(WinError(operation, path, err));
  };
  if (!SetEndOfFile(handle)) return fail("truncate");
  std::string_view left = text;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, left.data(), static_cast<DWORD>(left.size()), &written, nullptr)) {
      return fail("write");
    }
    left.remove_prefix(written);
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR);
  if (fd < 0) {
    CloseHandle(handle);
    return Fail(SystemError("open", path, EMFILE));
  }
  lock.file = File(fd);
  lock.taken = true;
  return lock;
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace linetally::platform
