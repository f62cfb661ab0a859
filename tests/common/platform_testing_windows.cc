// The tests' platform support on Windows (see platform_testing.h).

#include "internal/base/platform_windows.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/json_writer.h"
#include "tests/common/platform_testing.h"

namespace linetally::platform {

namespace {

// The children started by Spawn, by process id, with the handle that keeps
// the id from being reused until the child has been waited for.
struct Children {
  std::mutex mu;
  // Changed only with mu held: Spawn adds the handle CreateProcessW returned, and WaitProcess
  // erases it and closes that handle once the child has ended.
  std::map<int, HANDLE> handles;
};

Children& theChildren() {
  static Children* children = new Children;
  return *children;
}

// Returns the handle the registry still owns, so callers must not close it; nullptr means the pid
// was not started by Spawn or has already been waited for.
HANDLE childHandle(int pid) {
  Children& children = theChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  auto it = children.handles.find(pid);
  return it == children.handles.end() ? nullptr : it->second;
}

// An inheritable handle for the child's standard stream `target` (0, 1, 2)
// from descriptor `fd`, or the null device for -1.
HANDLE inheritableStdHandle(int fd, int target) {
  // For fd -1, NUL is opened with read access when it becomes standard input (target 0) and write
  // access otherwise, made inheritable through the security attributes; a failure returns
  // INVALID_HANDLE_VALUE as CreateFileW does.
  if (fd < 0) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", target == 0 ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  }
  // DuplicateHandle with bInheritHandle TRUE gives an inheritable copy while the descriptor's own
  // handle keeps its inheritance; the copy belongs to the caller, which closes it after creating
  // the process.
  HANDLE source = HandleOf(fd);
  if (source == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

}  // namespace

// wide_value outlives the call so its pointer stays valid; an empty optional passes nullptr, which
// removes the variable from this process's environment.
Status SetEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_value = value ? Widen(*value) : std::wstring();
  if (!SetEnvironmentVariableW(Widen(name).c_str(), value ? wide_value.c_str() : nullptr)) {
    return Fail(WinError("setenv", name, GetLastError()));
  }
  return Ok();
}

const char* HomeVariable() { return "USERPROFILE"; }

Status LimitFileSize(uint64_t) {
  return Fail(Error("file size limits are not supported on Windows",
                    std::make_error_code(std::errc::not_supported)));
}

Status RestoreFileSizeLimit() { return Ok(); }

Status UseUpDescriptors() {
  return Fail(Error("descriptor limits are not supported on Windows",
                    std::make_error_code(std::errc::not_supported)));
}

Status ReleaseDescriptors() { return Ok(); }

bool HasFileModes() { return false; }

namespace {

struct AccessListDeleter {
  void operator()(void* descriptor) const { LocalFree(descriptor); }
};

bool sameAccount(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(known);
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// Reads this process's TokenUser into a 512-byte buffer aligned for TOKEN_USER; any failure gives
// false, so the entry counts as another account.
bool isProcessUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD words[128];
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, words, sizeof(words), &size);
  CloseHandle(token);
  return read && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(words)->User.Sid);
}

// On success name_size holds the characters copied without the terminating null, so the view is
// exactly the name; the domain is dropped.
std::string nameOf(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return "an account the system cannot name";
  }
  return Narrow(std::wstring_view(name, name_size));
}

}  // namespace

// Sorts the allow entries: LocalSystem is skipped, Administrators sets administrators_allowed,
// this process's user sets user_allowed only with both generic read and write, and any other
// account or entry type is described in others.
Result<FileAccess> ReadFileAccess(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD err =
      GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &raw);
  if (err != ERROR_SUCCESS) return Fail(WinError("read permissions of", path, err));
  std::unique_ptr<void, AccessListDeleter> descriptor(raw);
  FileAccess access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(raw, &control, &revision)) {
    access.protected_list = (control & SE_DACL_PROTECTED) != 0;
  }
  // A null list grants every account full access, reported as one other account named everyone.
  if (dacl == nullptr) {
    access.others.push_back("everyone");
    return access;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry))
      return Fail(WinError("read permissions of", path, GetLastError()));
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    // Checked before the skips below, so an inherited deny or inherit-only entry still marks the
    // list inherited.
    if ((header->AceFlags & INHERITED_ACE) != 0) access.inherited = true;
    // Deny entries can only narrow access and inherit-only entries apply to children rather than
    // to this object, so neither is counted.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      access.others.push_back("an entry of type " + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    constexpr ACCESS_MASK kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    if (sameAccount(sid, WinLocalSystemSid)) continue;
    if (sameAccount(sid, WinBuiltinAdministratorsSid)) {
      access.administrators_allowed = true;
    } else if (isProcessUser(sid)) {
      // The OR keeps a grant already found: with one entry allowing read only and another read and
      // write, the result is true in either order.
      access.user_allowed = access.user_allowed || (allowed->Mask & kReadWrite) == kReadWrite;
    } else {
      access.others.push_back(nameOf(sid));
    }
  }
  return access;
}

// Merges a read and execute grant for Everyone into the current list, so existing entries stay,
// and writes it back; a directory passes the grant to what is later created in it.
Status LetEveryoneRead(const std::string& path) {
  const std::wstring wide_path = Widen(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD err = GetNamedSecurityInfoW(wide_path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &raw);
  if (err != ERROR_SUCCESS) return Fail(WinError("read permissions of", path, err));
  std::unique_ptr<void, AccessListDeleter> descriptor(raw);
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(everyone);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size)) {
    return Fail(WinError("look up", "Everyone", GetLastError()));
  }
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL widened = nullptr;
  err = SetEntriesInAclW(1, &grant, dacl, &widened);
  if (err != ERROR_SUCCESS) return Fail(WinError("widen permissions of", path, err));
  std::unique_ptr<void, AccessListDeleter> owned(widened);
  err = SetNamedSecurityInfoW(const_cast<wchar_t*>(wide_path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, widened, nullptr);
  if (err != ERROR_SUCCESS) return Fail(WinError("widen permissions of", path, err));
  return Ok();
}

// READ_CONTROL suffices to read the security descriptor, and FILE_FLAG_BACKUP_SEMANTICS lets the
// call open a directory too; the handle is closed whatever the check finds.
Status CheckPrivateFile(const std::string& path) {
  HANDLE handle = CreateFileW(Widen(path).c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  Status checked = CheckPrivateAccess(handle);
  CloseHandle(handle);
  return checked;
}

Status SetTimeZone(const std::optional<std::string>& zone) {
  // LocalTime reads the process's environment; the C runtime's functions
  // read a copy of their own, set and re-read here as well.
  if (Status set = SetEnv("TZ", zone); !set) return set;
  // An empty value makes _putenv_s remove TZ from the C runtime's copy, matching SetEnv's removal;
  // _tzset then reloads the zone the runtime's time functions use.
  if (_putenv_s("TZ", zone ? zone->c_str() : "") != 0)
    return Fail(SystemError("setenv", "TZ", errno));
  _tzset();
  return Ok();
}

Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment) {
  if (argv.empty()) return Fail("start process: no program given");
  std::wstring line;
  for (const std::string& arg : argv) AppendArgument(&line, Widen(arg));

  // The environment block holds each NAME=value followed by a null and ends with one more null;
  // A=1 alone gives A=1 and two nulls, and an empty list still needs two nulls, hence the extra
  // one.
  std::wstring block;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) {
      block.append(Widen(entry));
      block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
  }

  // INVALID_HANDLE_VALUE marks a slot not yet filled, so close_handles closes only what was
  // opened; every later path calls it, because a started child keeps its own copies.
  HANDLE handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  auto close_handles = [&] {
    for (HANDLE h : handles) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  for (int target = 0; target < 3; ++target) {
    handles[target] = inheritableStdHandle(stdio[target], target);
    if (handles[target] == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      close_handles();
      return Fail(WinError("exec:", QuoteText(argv[0]), err != 0 ? err : ERROR_INVALID_HANDLE));
    }
  }

  // Only the three standard handles are inherited, whatever else is open.
  SIZE_T attribute_size = 0;
  // Without a buffer this call only reports the size one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  // The handle list names the three copies; handles must stay unchanged until CreateProcessW has
  // run, which the order below keeps.
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof(handles), nullptr, nullptr)) {
    const DWORD err = GetLastError();
    close_handles();
    return Fail(WinError("exec:", QuoteText(argv[0]), err));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  startup.lpAttributeList = attributes;

  // Its own process group, so that StopProcess's Ctrl+Break reaches the
  // child alone.
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  // bInheritHandles must be TRUE for the handle list to have effect; line is passed as a writable
  // buffer because CreateProcessW may change it, and a null environment makes the child inherit
  // this process's.
  const BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                      environment != nullptr ? block.data() : nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  close_handles();
  if (!created) return Fail(WinError("exec:", QuoteText(argv[0]), err));
  CloseHandle(info.hThread);
  const int pid = static_cast<int>(info.dwProcessId);
  Children& children = theChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  children.handles[pid] = info.hProcess;
  return pid;
}

// The limit is clamped to 0 through INFINITE - 1, so a negative limit polls once and no limit
// becomes an endless wait. On an end the entry is dropped and the handle closed, so a second wait
// on the pid fails with ECHILD.
Result<std::optional<int>> WaitProcess(int pid, std::chrono::milliseconds limit) {
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(SystemError("wait", std::to_string(pid), ECHILD));
  const auto ms = std::clamp<int64_t>(limit.count(), 0, INFINITE - 1);
  const DWORD waited = WaitForSingleObject(handle, static_cast<DWORD>(ms));
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return Fail(WinError("wait", std::to_string(pid), GetLastError()));
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  {
    Children& children = theChildren();
    std::lock_guard<std::mutex> lock(children.mu);
    children.handles.erase(pid);
  }
  CloseHandle(handle);
  return std::optional<int>(static_cast<int>(code));
}

Status StopProcess(int pid) {
  // A program that accepts stop requests gets one through its event.
  // Otherwise Ctrl+Break, which reaches the child only when it shares this
  // process's console (and never under wine); a child that cannot be asked
  // is ended at once, with the status a POSIX child ended by SIGTERM shows
  // (128 + 15).
  if (HANDLE event =
          OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(static_cast<DWORD>(pid)).c_str())) {
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    if (set) return Ok();
  }
  // The pid works as the group id because Spawn made the child the first process of a new group,
  // whose id is its own.
  if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) return Ok();
  const DWORD ctrl_error = GetLastError();
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(WinError("stop process", std::to_string(pid), ctrl_error));
  if (!TerminateProcess(handle, 143)) {
    return Fail(WinError("stop process", std::to_string(pid), GetLastError()));
  }
  return Ok();
}

// SIGINT and SIGTERM become an orderly stop; any other number ends the child at once with status
// 137, whatever signal was asked for.
Status SignalProcess(int pid, int signal_number) {
  if (signal_number == SIGINT || signal_number == SIGTERM) return StopProcess(pid);
  return KillProcess(pid);
}

Status KillProcess(int pid) {
  // Only a child from Spawn not yet waited for can be killed; others fail with ECHILD.
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(SystemError("kill", std::to_string(pid), ECHILD));
  // 128 + 9: the status a POSIX child ended by SIGKILL shows.
  if (!TerminateProcess(handle, 137)) {
    return Fail(WinError("kill", std::to_string(pid), GetLastError()));
  }
  return Ok();
}

Status MakePipe(File* read_end, File* write_end) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, nullptr, 0)) return Fail(WinError("pipe", "", GetLastError()));
  const int read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
  const int write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), 0);
  // Once wrapped, an end belongs to its descriptor and is closed with _close; an unwrapped end is
  // closed as a handle. Any failure is reported as EMFILE.
  if (read_fd < 0 || write_fd < 0) {
    if (read_fd >= 0)
      _close(read_fd);
    else
      CloseHandle(reader);
    if (write_fd >= 0)
      _close(write_fd);
    else
      CloseHandle(writer);
    return Fail(SystemError("pipe", "", EMFILE));
  }
  *read_end = File(read_fd);
  *write_end = File(write_fd);
  return Ok();
}

Status RaiseSignal(int signal_number) {
  if (std::raise(signal_number) != 0)
    return Fail(SystemError("raise", std::to_string(signal_number), errno));
  return Ok();
}

}  // namespace linetally::platform
