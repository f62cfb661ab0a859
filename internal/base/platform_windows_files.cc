// The Windows platform layer's paths and files. Files are opened with
// CreateFileW (sharing read, write and delete, so that a registry rename or
// a reader never fails because another file handle is open) and wrapped in a
// C runtime descriptor, which is what File::fd() shows; reads and writes go
// straight to the handle, so the runtime's text mode never applies.

#include "internal/base/platform_windows.h"

#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/platform.h"

// The status code of the last failed system call of this thread (ntdll;
// not declared by the SDK headers).
extern "C" NTSYSAPI NTSTATUS NTAPI RtlGetLastNtStatus();

namespace linetally::platform {

namespace {

// Whether the call that just failed with `err` met a file that is deleted
// but still open somewhere: its name stays until the last handle is closed,
// and every open of it fails with "access denied" meanwhile. The status
// behind the Win32 code tells.
bool deletePending(DWORD err) {
  constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);
  return err == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == kStatusDeletePending;
}

bool isDirectoryPath(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDirectoryHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string randomHex(size_t bytes) {
  uint8_t raw[16] = {};
  bytes = std::min(bytes, sizeof(raw));
  (void)RandomBytes(std::span<uint8_t>(raw, bytes));
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    text.push_back(kHex[raw[i] >> 4]);
    text.push_back(kHex[raw[i] & 15]);
  }
  return text;
}

// The last part of `path`.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "\", "/", "C:" and "C:\" have no parent to create.
bool isRoot(std::string_view path) {
  return path.size() <= 1 || (path.size() <= 3 && path[1] == ':');
}

}  // namespace

// The system's handle behind a runtime descriptor.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
    return ".";
  }
  if (slash == 0) return std::string(path.substr(0, 1));
  if (slash == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, slash));
}

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(WinError("stat", path, GetLastError()));
  }
  FileInfo info;
  info.size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  return info;
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (Result<FileInfo> info = Stat(path); info) {
    if (info->directory) return Ok();
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && !isRoot(parent)) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  Result<SECURITY_ATTRIBUTES*> security = NewFolderSecurity(mode);
  if (!security) return Fail(Wrap("make " + path + " private", security.error()));
  const std::wstring wide_path = Widen(path);
  if (!CreateDirectoryW(wide_path.c_str(), *security)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      if (Result<FileInfo> info = Stat(path); info && info->directory) return Ok();
    }
    return Fail(WinError("mkdir", path, err));
  }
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

namespace {
// How long WriteFileAtomic keeps trying to replace a file held open
// elsewhere.
constexpr DWORD kReplaceRetryMs = 2000;

// `secret`: the temporary file must come out private before the data goes
// in (see WriteSecretFile).
Status writeAtomic(const std::string& path, std::string_view data, unsigned mode, bool secret) {
  Result<SECURITY_ATTRIBUTES*> security = NewFileSecurity(mode);
  if (!security) return Fail(Wrap("make " + path + " private", security.error()));
  const std::string dir = DirName(path);
  const std::string prefix = "." + std::string(baseName(path)) + ".tmp-";
  std::string tmp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = JoinPath(dir, prefix + randomHex(4));
    handle = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, *security, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) return Fail(WinError("open", tmp, GetLastError()));
  const std::wstring wide_tmp = Widen(tmp);
  auto discard = [&] {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    DeleteFileW(wide_tmp.c_str());
  };
  auto fail = [&](std::string_view op, std::string_view target, DWORD err) {
    discard();
    return Fail(WinError(op, target, err));
  };
  // A secret goes only into a file that is private already; the file that
  // replaces `path` keeps these permissions, whatever the old one had.
  if (secret) {
    if (Status made = CheckNewPrivateFile(handle, path); !made) {
      discard();
      return made;
    }
  }
  std::string_view left = data;
  while (!left.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 30));
    if (!::WriteFile(handle, left.data(), chunk, &written, nullptr)) {
      return fail("write", tmp, GetLastError());
    }
    left.remove_prefix(written);
  }
  if (!FlushFileBuffers(handle)) return fail("sync", tmp, GetLastError());
  if (!CloseHandle(handle)) {
    handle = INVALID_HANDLE_VALUE;
    return fail("close", tmp, GetLastError());
  }
  handle = INVALID_HANDLE_VALUE;
  // Replaces the old file in one step, and returns only once the change is
  // on disk. While another program has the old file open (a reader, a virus
  // scanner, a backup) the replace is refused; it is tried again for a short
  // while, waiting a little longer each time, before that counts as failure.
  const std::wstring wide_path = Widen(path);
  DWORD wait_ms = 2;
  DWORD waited_ms = 0;
  for (;;) {
    if (MoveFileExW(wide_tmp.c_str(), wide_path.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Ok();
    }
    const DWORD err = GetLastError();
    const bool busy =
        err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || waited_ms >= kReplaceRetryMs || isDirectoryPath(wide_path)) {
      return fail("rename", tmp + " " + path, err);
    }
    Sleep(wait_ms);
    waited_ms += wait_ms;
    wait_ms = std::min<DWORD>(wait_ms * 2, 250);
  }
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return writeAtomic(path, data, mode, false);
}

Status WriteSecretFile(const std::string& path, std::string_view data) {
  return writeAtomic(path, data, 0600, true);
}

Status SyncDir(const std::string&) { return Ok(); }

Status RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(WinError("rename", from + " " + to, GetLastError()));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(WinError("remove", path, err));
  }
  return Ok();
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return Fail(WinError("temp dir", "", GetLastError()));
  const std::string dir = Narrow(std::wstring_view(base, n));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + randomHex(4));
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(WinError("mkdir", path, err));
  }
  return Fail(SystemError("mkdir", dir, EEXIST));
}

Status RemoveDir(const std::string& path) {
  if (!RemoveDirectoryW(Widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(WinError("remove", path, err));
  }
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Widen(JoinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  std::vector<std::string> names;
  do {
    std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(search, &found));
  const DWORD err = GetLastError();
  FindClose(search);
  if (err != ERROR_NO_MORE_FILES) return Fail(WinError("read", path, err));
  return names;
}

namespace {

Result<FileIdentity> identityOfHandle(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return Fail(WinError("stat", path, GetLastError()));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opens `path` with CreateFileW and wraps the handle in a runtime descriptor.
// A file it creates with a private `mode` is made private before the handle
// is handed out; one that exists keeps its permissions, as on POSIX, where
// the mode applies only to a new file. A directory behaves as on POSIX: it
// opens for reading (and reading it then fails with "is a directory") but not
// for writing.
Result<int> openDescriptor(const std::string& path, DWORD access, DWORD disposition, int crt_flags,
                           unsigned mode) {
  const std::wstring wide_path = Widen(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (disposition != OPEN_EXISTING) {
    Result<SECURITY_ATTRIBUTES*> made = NewFileSecurity(mode);
    if (!made) return Fail(Wrap("make " + path + " private", made.error()));
    security = *made;
  }
  HANDLE handle = CreateFileW(wide_path.c_str(), access, kShare, security, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED || !isDirectoryPath(wide_path)) {
      return Fail(WinError("open", path, err));
    }
    if (access != GENERIC_READ) return Fail(SystemError("open", path, EISDIR));
    // A directory opens only with backup semantics.
    handle = CreateFileW(wide_path.c_str(), access, kShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  if (fd < 0) {
    CloseHandle(handle);
    return Fail(SystemError("open", path, EMFILE));
  }
  return fd;
}

// A failed read; reading a directory fails with "is a directory" as on
// POSIX, whatever the system's own code for it is.
Error readError(const std::string& path, HANDLE handle, DWORD err) {
  if (isDirectoryHandle(handle)) return SystemError("read", path, EISDIR);
  return WinError("read", path, err);
}

}  // namespace

Result<FileIdentity> IdentityOf(const std::string& path) {
  HANDLE handle = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A deleted file whose name stays until its last handle is closed is
    // gone for the caller, as an unlinked file is on POSIX.
    if (deletePending(err)) return Fail(SystemError("stat", path, ENOENT));
    return Fail(WinError("stat", path, err));
  }
  Result<FileIdentity> identity = identityOfHandle(handle, path);
  CloseHandle(handle);
  return identity;
}

File::~File() {
  if (fd_ >= 0 && owned_) _close(fd_);
}

File::File(File&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && owned_) _close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::OpenRead(const std::string& path) {
  Result<int> fd = openDescriptor(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  file.path_ = path;
  return file;
}

Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  // Append access alone: every write lands at the end of the file (and the
  // permissions of a new one can be read back).
  Result<int> fd =
      openDescriptor(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                     OPEN_ALWAYS, _O_APPEND, mode);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  file.path_ = path;
  return file;
}

Result<File> File::Create(const std::string& path, unsigned mode) {
  Result<int> fd = openDescriptor(path, GENERIC_WRITE, CREATE_ALWAYS, 0, mode);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  file.path_ = path;
  return file;
}

File File::StandardOutput() {
  File file(1);
  file.owned_ = false;
  file.path_ = "standard output";
  return file;
}

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(HandleOf(fd_), buf, chunk, &got, nullptr)) {
    const DWORD err = GetLastError();
    // The writer of a pipe has closed its end: the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(readError(path_, HandleOf(fd_), err));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(HandleOf(fd_), buf, chunk, &got, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(readError(path_, HandleOf(fd_), err));
  }
  return static_cast<size_t>(got);
}

Status File::Seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(HandleOf(fd_), to, nullptr, FILE_BEGIN)) {
    return Fail(WinError("seek", path_, GetLastError()));
  }
  return Ok();
}

Status File::Write(std::string_view data) {
  HANDLE handle = HandleOf(fd_);
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
      return Fail(WinError("write", path_, GetLastError()));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Status File::Write2(std::string_view a, std::string_view b) {
  // Windows has no gather write for ordinary files: a short pair is joined
  // so that it still leaves in one call.
  if (a.size() + b.size() <= 64 * 1024) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a);
    joined.append(b);
    return Write(joined);
  }
  if (Status first = Write(a); !first) return first;
  return Write(b);
}

Result<int64_t> File::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(HandleOf(fd_), &size)) return Fail(WinError("stat", path_, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Sync() {
  HANDLE handle = HandleOf(fd_);
  if (GetFileType(handle) != FILE_TYPE_DISK) return Ok();
  if (!FlushFileBuffers(handle)) return Fail(WinError("sync", path_, GetLastError()));
  return Ok();
}

Status File::SyncData() {
  if (!FlushFileBuffers(HandleOf(fd_))) return Fail(WinError("sync", path_, GetLastError()));
  return Ok();
}

Status File::Truncate(int64_t size) {
  // An append handle may not move the end of its file: a second handle to
  // the same file, with write access, does it.
  HANDLE writer = ReOpenFile(HandleOf(fd_), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writer == INVALID_HANDLE_VALUE) return Fail(WinError("truncate", path_, GetLastError()));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  const BOOL cut = SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof(end));
  const DWORD err = GetLastError();
  CloseHandle(writer);
  if (!cut) return Fail(WinError("truncate", path_, err));
  return Ok();
}

Result<FileIdentity> File::Identity() { return identityOfHandle(HandleOf(fd_), path_); }

Status File::Close() {
  if (fd_ < 0) return Fail(SystemError("close", path_, EBADF));
  // The descriptor is released whatever close reports.
  const int fd = fd_;
  fd_ = -1;
  if (!owned_) return Ok();
  if (_close(fd) != 0) return Fail(SystemError("close", path_, errno));
  return Ok();
}

}  // namespace linetally::platform
