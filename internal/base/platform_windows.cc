// The platform layer on Windows. Paths and texts are UTF-8 inside the
// program and UTF-16 at the system's interface. Files are opened with
// CreateFileW (sharing read, write and delete, so that a registry rename or
// a reader never fails because another file handle is open) and wrapped in a
// C runtime descriptor, which is what File::fd() shows; reads and writes go
// straight to the handle, so the runtime's text mode never applies.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json_writer.h"
#include "internal/base/platform.h"
#include "internal/base/thread_entry.h"
#include "internal/base/zone_rule.h"

// The status code of the last failed system call of this thread (ntdll;
// not declared by the SDK headers).
extern "C" NTSYSAPI NTSTATUS NTAPI RtlGetLastNtStatus();

namespace linetally::platform {

namespace {

// ---- Texts ----

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

// A Win32 error as the rest of the program sees it: the common file errors
// as their errno counterparts (so IsNotFound and the texts match the POSIX
// build), anything else as a system code.
std::error_code codeOf(DWORD err) {
  auto generic = [](int value) { return std::error_code(value, std::generic_category()); };
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return generic(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return generic(EACCES);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return generic(EEXIST);
    case ERROR_DIRECTORY:
      return generic(ENOTDIR);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return generic(ENOSPC);
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return generic(EPIPE);
    case ERROR_INVALID_HANDLE:
      return generic(EBADF);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return generic(ENOMEM);
    case ERROR_DIR_NOT_EMPTY:
      return generic(ENOTEMPTY);
    case ERROR_TOO_MANY_OPEN_FILES:
      return generic(EMFILE);
    default:
      return std::error_code(static_cast<int>(err), std::system_category());
  }
}

Error winError(std::string_view operation, std::string_view target, DWORD err) {
  return SystemError(operation, target, codeOf(err));
}

// Whether the call that just failed with `err` met a file that is deleted
// but still open somewhere: its name stays until the last handle is closed,
// and every open of it fails with "access denied" meanwhile. The status
// behind the Win32 code tells.
bool deletePending(DWORD err) {
  constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);
  return err == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == kStatusDeletePending;
}

// The system's handle behind a runtime descriptor.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool isDirectoryPath(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDirectoryHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Writes all of `text` to `handle`; a console gets it as UTF-16 so that any
// code page shows it right.
bool writeHandle(HANDLE handle, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (isConsole(handle)) {
    std::wstring wide = widen(text);
    std::wstring_view left(wide);
    while (!left.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 14));
      if (!WriteConsoleW(handle, left.data(), chunk, &written, nullptr) || written == 0) return false;
      left.remove_prefix(written);
    }
    return true;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

// Winsock is started once, for name lookup and address parsing.
void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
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

// ---- The user and the machine ----

Result<std::string> HomeDir() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
  if (n > 0 && n < 32768) return narrow(std::wstring_view(buf, n));
  return Fail("%USERPROFILE% is not defined");
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  return narrow(value);
}

Status SetEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_value = value ? widen(*value) : std::wstring();
  if (!SetEnvironmentVariableW(widen(name).c_str(), value ? wide_value.c_str() : nullptr)) {
    return Fail(winError("setenv", name, GetLastError()));
  }
  return Ok();
}

const char* HomeVariable() { return "USERPROFILE"; }

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) {
    return Fail(winError("hostname", "", GetLastError()));
  }
  return narrow(std::wstring_view(buf, size));
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return entries;
}

Status RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - filled, 1u << 20));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Fail(Error("BCryptGenRandom failed", std::error_code(status, std::system_category())));
    filled += chunk;
  }
  return Ok();
}

// The socket errors by their Winsock code and their errno counterpart, with
// the texts the POSIX build shows, so that a cause reads the same on both
// systems (the runtime's strerror knows none of these errno values, and the
// system's own texts are long sentences).
struct SocketErrorText {
  int wsa;
  int errno_value;
  const char* text;
};
constexpr SocketErrorText kSocketErrorTexts[] = {
    {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {WSAETIMEDOUT, ETIMEDOUT, "Connection timed out"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "No route to host"},
    {WSAENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {WSAENETDOWN, ENETDOWN, "Network is down"},
    {WSAENETRESET, ENETRESET, "Network dropped connection on reset"},
    {WSAEADDRINUSE, EADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENOTCONN, ENOTCONN, "Transport endpoint is not connected"},
    {WSAEISCONN, EISCONN, "Transport endpoint is already connected"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, EALREADY, "Operation already in progress"},
    {WSAENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
    {WSAEMSGSIZE, EMSGSIZE, "Message too long"},
    {WSAENOBUFS, ENOBUFS, "No buffer space available"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "Operation not supported"},
    {WSAESHUTDOWN, EPIPE, "Broken pipe"},
    {WSA_OPERATION_ABORTED, ECANCELED, "Operation canceled"},
};

std::string ErrnoText(int errno_value) {
  for (const SocketErrorText& known : kSocketErrorTexts) {
    if (known.errno_value == errno_value) return known.text;
  }
  char buf[256] = {};
  if (strerror_s(buf, sizeof(buf), errno_value) != 0) return "error " + std::to_string(errno_value);
  return buf;
}

std::string SystemCodeText(int code) {
  for (const SocketErrorText& known : kSocketErrorTexts) {
    if (known.wsa == code) return known.text;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string message = narrow(std::wstring_view(text, n));
  LocalFree(text);
  // The system ends its texts with ".\r\n"; the program's texts do not.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

double StrtodC(const char* text, char** end) {
  // MinGW's own strtod reads hexadecimal forms too (the system runtime's
  // does not); the program never changes its locale from "C".
  return __mingw_strtod(text, end);
}

// Windows has no per-process descriptor limit to raise: handles are
// limited by memory alone.
Status RaiseOpenFileLimit() { return Ok(); }

uint64_t OpenFileLimit() { return 0; }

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

MemoryUse ProcessMemory() {
  MemoryUse use;
  PROCESS_MEMORY_COUNTERS counters{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    use.resident_kib = static_cast<int64_t>(counters.WorkingSetSize / 1024);
    use.peak_kib = static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
  }
  return use;
}

// ---- Clock and calendar ----

std::tm UtcTime(int64_t unix_seconds) {
  const __time64_t t = unix_seconds;
  std::tm parts{};
  _gmtime64_s(&parts, &t);
  return parts;
}

namespace {

// The zone TZ names when it holds a POSIX rule; nothing when TZ is unset or
// holds something else (the system's zone applies then). The C runtime
// reads TZ in a form of its own, without the rule's dates, so the rule is
// read here. TZ is looked at on every call, as the C libraries do, so a
// change of it applies at once; the rule is parsed again only when the text
// changed.
std::optional<ZoneRule> zoneFromEnvironment() {
  wchar_t buf[128];
  const DWORD n = GetEnvironmentVariableW(L"TZ", buf, 128);
  if (n == 0 || n >= 128) return std::nullopt;
  static std::mutex mu;
  static std::wstring* last_text = new std::wstring;
  static std::optional<ZoneRule>* last_rule = new std::optional<ZoneRule>;
  std::lock_guard<std::mutex> lock(mu);
  if (*last_text != std::wstring_view(buf, n)) {
    last_text->assign(buf, n);
    *last_rule = ZoneRule::Parse(narrow(*last_text));
  }
  return *last_rule;
}

// The offset of the system's time zone at `unix_seconds`, with the rules of
// that year, and whether it is daylight-saving time then; offset 0 outside
// the years 1601 to 9999.
int32_t systemZoneOffset(int64_t unix_seconds, bool* daylight) {
  *daylight = false;
  // File times count 100-nanosecond ticks since 1601-01-01.
  constexpr int64_t kEpochDifference = 11644473600;
  constexpr int64_t kEndOf9999 = 253402300799;
  if (unix_seconds < -kEpochDifference || unix_seconds > kEndOf9999) return 0;
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds + kEpochDifference) * 10000000;
  FILETIME utc_file{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME local_file{};
  TIME_ZONE_INFORMATION zone{};
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !SystemTimeToFileTime(&local, &local_file)) {
    return 0;
  }
  const uint64_t local_ticks =
      (static_cast<uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
  const auto offset =
      static_cast<int32_t>((static_cast<int64_t>(local_ticks) - static_cast<int64_t>(ticks)) / 10000000);
  *daylight = offset != -(zone.Bias + zone.StandardBias) * 60;
  return offset;
}

}  // namespace

std::tm LocalTime(int64_t unix_seconds) {
  bool daylight = false;
  int32_t offset = 0;
  if (std::optional<ZoneRule> rule = zoneFromEnvironment()) {
    offset = rule->OffsetAt(unix_seconds);
    daylight = rule->IsDaylightAt(unix_seconds);
  } else {
    offset = systemZoneOffset(unix_seconds, &daylight);
  }
  std::tm parts = UtcTime(unix_seconds + offset);
  parts.tm_isdst = daylight ? 1 : 0;
  return parts;
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  if (std::optional<ZoneRule> rule = zoneFromEnvironment()) return rule->OffsetAt(unix_seconds);
  bool daylight = false;
  return systemZoneOffset(unix_seconds, &daylight);
}

// ---- The console ----

bool StderrIsTerminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // An older console cannot show the style sequences: treat it as plain.
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteStderr(std::string_view text) { writeHandle(GetStdHandle(STD_ERROR_HANDLE), text); }

Status WriteStdout(std::string_view text) {
  if (!writeHandle(GetStdHandle(STD_OUTPUT_HANDLE), text)) {
    return Fail(winError("write", "standard output", GetLastError()));
  }
  return Ok();
}

// ---- Stop signals ----

namespace {

// What the console control handler hands to WaitForStopSignal. Never
// destroyed: the handler runs on a thread of the system's and may still run
// while the process ends.
struct StopSignals {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  StopSignal which = StopSignal::kInterrupt;
};

StopSignals& theStopSignals() {
  static StopSignals* signals = new StopSignals;
  return *signals;
}

void deliverStop(StopSignal which) {
  StopSignals& signals = theStopSignals();
  {
    std::lock_guard<std::mutex> lock(signals.mu);
    if (!signals.pending) {
      signals.pending = true;
      signals.which = which;
    }
  }
  signals.cv.notify_all();
}

// SIGTERM, which on Windows only a stop request (AcceptStopRequests) raises.
void onTerminateSignal(int) {
  // The runtime puts back the default action before it calls a handler.
  std::signal(SIGTERM, onTerminateSignal);
  deliverStop(StopSignal::kTerminate);
}

// The named event through which StopProcess asks process `pid` to stop.
std::wstring stopEventName(DWORD pid) { return L"Local\\linetally-stop-" + std::to_wstring(pid); }

BOOL WINAPI onConsoleControl(DWORD type) {
  StopSignal which;
  switch (type) {
    case CTRL_C_EVENT:
      which = StopSignal::kInterrupt;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      which = StopSignal::kTerminate;
      break;
    default:
      return FALSE;
  }
  deliverStop(which);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning would let the system end the process at once. Waiting here
    // leaves the main thread the seconds the system allows to finish its
    // ordered shutdown; the process ends when it returns from main.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

const char* StopSignalName(StopSignal signal) {
  return signal == StopSignal::kInterrupt ? "interrupt" : "terminated";
}

void CatchStopSignals() {
  // A process started in a new process group has Ctrl+C turned off; the
  // program wants it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  std::signal(SIGTERM, onTerminateSignal);
  AcceptStopRequests();
}

void AcceptStopRequests() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, stopEventName(GetCurrentProcessId()).c_str());
    if (event == nullptr) return;
    // Waits for the process's whole life; it holds nothing that an exit
    // would need to release.
    std::thread([event] {
      RunGuarded("stop requests", [event] {
        while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) std::raise(SIGTERM);
      });
    }).detach();
  });
}

StopSignal WaitForStopSignal() {
  StopSignals& signals = theStopSignals();
  std::unique_lock<std::mutex> lock(signals.mu);
  signals.cv.wait(lock, [&] { return signals.pending; });
  signals.pending = false;
  return signals.which;
}

void IgnoreBrokenPipe() {}

SignalNumbers Signals() { return {SIGINT, SIGTERM, -1, -1}; }

// ---- Network ----

Result<std::vector<NetworkInterface>> ListInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<NetworkInterface> result;
  if (rc == ERROR_NO_DATA) return result;
  if (rc != NO_ERROR) return Fail(winError("route ip+net", "", rc));
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface iface;
    iface.name = adapter->FriendlyName != nullptr ? narrow(adapter->FriendlyName) : adapter->AdapterName;
    iface.up = adapter->OperStatus == IfOperStatusUp;
    iface.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      if (address->sa_family == AF_INET) {
        const auto* bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        iface.addresses.emplace_back(bytes, bytes + 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        iface.addresses.emplace_back(bytes, bytes + 16);
      }
    }
    result.push_back(std::move(iface));
  }
  return result;
}

Result<std::vector<HostAddress>> LookupHost(const std::string& host) {
  ensureWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // The words of the POSIX build for the common outcomes.
    switch (rc) {
      case WSAHOST_NOT_FOUND:
        return Fail("name or service not known");
      case WSATRY_AGAIN:
        return Fail("temporary failure in name resolution");
      case WSANO_DATA:
        return Fail("no address associated with hostname");
      default: {
        std::error_code code(rc, std::system_category());
        return Fail(Error(ErrorCodeText(code), code));
      }
    }
  }
  std::vector<HostAddress> addresses;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* bytes =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      addresses.push_back(HostAddress{{bytes, bytes + 4}, 0});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      addresses.push_back(HostAddress{{bytes, bytes + 16}, sin6->sin6_scope_id});
    }
  }
  if (list != nullptr) FreeAddrInfoW(list);
  return addresses;
}

bool ListenReusesAddress() { return false; }

std::optional<std::vector<uint8_t>> ParseIPAddress(const std::string& text) {
  ensureWinsock();
  uint8_t bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 16);
  return std::nullopt;
}

// ---- Processes ----

namespace {

// The children started by Spawn, by process id, with the handle that keeps
// the id from being reused until the child has been waited for.
struct Children {
  std::mutex mu;
  std::map<int, HANDLE> handles;
};

Children& theChildren() {
  static Children* children = new Children;
  return *children;
}

HANDLE childHandle(int pid) {
  Children& children = theChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  auto it = children.handles.find(pid);
  return it == children.handles.end() ? nullptr : it->second;
}

// Appends `arg` to a command line so that the child's runtime splits it
// back into the same argument.
void appendArgument(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    line->push_back(arg[i]);
  }
  line->push_back(L'"');
}

// An inheritable handle for the child's standard stream `target` (0, 1, 2)
// from descriptor `fd`, or the null device for -1.
HANDLE inheritableStdHandle(int fd, int target) {
  if (fd < 0) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", target == 0 ? GENERIC_READ : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  }
  HANDLE source = handleOf(fd);
  if (source == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

}  // namespace

Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment) {
  if (argv.empty()) return Fail("start process: no program given");
  std::wstring line;
  for (const std::string& arg : argv) appendArgument(&line, widen(arg));

  std::wstring block;
  if (environment != nullptr) {
    for (const std::string& entry : *environment) {
      block.append(widen(entry));
      block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
  }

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
      return Fail(winError("exec:", QuoteText(argv[0]), err != 0 ? err : ERROR_INVALID_HANDLE));
    }
  }

  // Only the three standard handles are inherited, whatever else is open.
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof(handles), nullptr, nullptr)) {
    const DWORD err = GetLastError();
    close_handles();
    return Fail(winError("exec:", QuoteText(argv[0]), err));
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
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                      environment != nullptr ? block.data() : nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  close_handles();
  if (!created) return Fail(winError("exec:", QuoteText(argv[0]), err));
  CloseHandle(info.hThread);
  const int pid = static_cast<int>(info.dwProcessId);
  Children& children = theChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  children.handles[pid] = info.hProcess;
  return pid;
}

Result<std::optional<int>> WaitProcess(int pid, std::chrono::milliseconds limit) {
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(SystemError("wait", std::to_string(pid), ECHILD));
  const auto ms = std::clamp<int64_t>(limit.count(), 0, INFINITE - 1);
  const DWORD waited = WaitForSingleObject(handle, static_cast<DWORD>(ms));
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return Fail(winError("wait", std::to_string(pid), GetLastError()));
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
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(static_cast<DWORD>(pid)).c_str())) {
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    if (set) return Ok();
  }
  if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) return Ok();
  const DWORD ctrl_error = GetLastError();
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(winError("stop process", std::to_string(pid), ctrl_error));
  if (!TerminateProcess(handle, 143)) {
    return Fail(winError("stop process", std::to_string(pid), GetLastError()));
  }
  return Ok();
}

Status SignalProcess(int pid, int signal_number) {
  if (signal_number == SIGINT || signal_number == SIGTERM) return StopProcess(pid);
  return KillProcess(pid);
}

Status KillProcess(int pid) {
  HANDLE handle = childHandle(pid);
  if (handle == nullptr) return Fail(SystemError("kill", std::to_string(pid), ECHILD));
  // 128 + 9: the status a POSIX child ended by SIGKILL shows.
  if (!TerminateProcess(handle, 137)) {
    return Fail(winError("kill", std::to_string(pid), GetLastError()));
  }
  return Ok();
}

Status MakePipe(File* read_end, File* write_end) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, nullptr, 0)) return Fail(winError("pipe", "", GetLastError()));
  const int read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
  const int write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), 0);
  if (read_fd < 0 || write_fd < 0) {
    if (read_fd >= 0) _close(read_fd); else CloseHandle(reader);
    if (write_fd >= 0) _close(write_fd); else CloseHandle(writer);
    return Fail(SystemError("pipe", "", EMFILE));
  }
  *read_end = File(read_fd);
  *write_end = File(write_fd);
  return Ok();
}

Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  Result<int> spawned = Spawn(argv, {-1, -1, -1});
  if (!spawned) return std::unexpected(spawned.error());
  const int pid = *spawned;
  // Wait for it in the background, ending it once the limit has passed.
  std::thread([pid, limit] {
    try {
      Result<std::optional<int>> ended = WaitProcess(pid, limit);
      if (ended && !ended->has_value()) {
        (void)KillProcess(pid);
        (void)WaitProcess(pid, std::chrono::milliseconds(INFINITE - 1));
      }
    } catch (...) {
      // Nothing to report: the helper's outcome is ignored.
    }
  }).detach();
  return Ok();
}

// ---- Paths and files ----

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

bool HasFileModes() { return false; }

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(winError("stat", path, GetLastError()));
  }
  FileInfo info;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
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
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      if (Result<FileInfo> info = Stat(path); info && info->directory) return Ok();
    }
    return Fail(winError("mkdir", path, err));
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
}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  const std::string dir = DirName(path);
  const std::string prefix = "." + std::string(baseName(path)) + ".tmp-";
  std::string tmp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = JoinPath(dir, prefix + randomHex(4));
    handle = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) return Fail(winError("open", tmp, GetLastError()));
  const std::wstring wide_tmp = widen(tmp);
  auto fail = [&](std::string_view op, std::string_view target, DWORD err) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    DeleteFileW(wide_tmp.c_str());
    return Fail(winError(op, target, err));
  };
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
  const std::wstring wide_path = widen(path);
  DWORD wait_ms = 2;
  DWORD waited_ms = 0;
  for (;;) {
    if (MoveFileExW(wide_tmp.c_str(), wide_path.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Ok();
    }
    const DWORD err = GetLastError();
    const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
                      err == ERROR_LOCK_VIOLATION;
    if (!busy || waited_ms >= kReplaceRetryMs || isDirectoryPath(wide_path)) {
      return fail("rename", tmp + " " + path, err);
    }
    Sleep(wait_ms);
    waited_ms += wait_ms;
    wait_ms = std::min<DWORD>(wait_ms * 2, 250);
  }
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return Fail(winError("temp dir", "", GetLastError()));
  const std::string dir = narrow(std::wstring_view(base, n));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + randomHex(4));
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return path;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(winError("mkdir", path, err));
  }
  return Fail(SystemError("mkdir", dir, EEXIST));
}

Status SyncDir(const std::string&) { return Ok(); }

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(winError("remove", path, err));
  }
  return Ok();
}

Status RemoveDir(const std::string& path) {
  if (!RemoveDirectoryW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(winError("remove", path, err));
  }
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(widen(JoinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  std::vector<std::string> names;
  do {
    std::string name = narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(search, &found));
  const DWORD err = GetLastError();
  FindClose(search);
  if (err != ERROR_NO_MORE_FILES) return Fail(winError("read", path, err));
  return names;
}

namespace {

Result<FileIdentity> identityOfHandle(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Fail(winError("stat", path, GetLastError()));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opens `path` with CreateFileW and wraps the handle in a runtime descriptor.
// A directory behaves as on POSIX: it opens for reading (and reading it then
// fails with "is a directory") but not for writing.
Result<int> openDescriptor(const std::string& path, DWORD access, DWORD disposition, int crt_flags) {
  const std::wstring wide_path = widen(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileW(wide_path.c_str(), access, kShare, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED || !isDirectoryPath(wide_path)) {
      return Fail(winError("open", path, err));
    }
    if (access != GENERIC_READ) return Fail(SystemError("open", path, EISDIR));
    // A directory opens only with backup semantics.
    handle = CreateFileW(wide_path.c_str(), access, kShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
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
  return winError("read", path, err);
}

}  // namespace

Result<FileIdentity> IdentityOf(const std::string& path) {
  HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A deleted file whose name stays until its last handle is closed is
    // gone for the caller, as an unlinked file is on POSIX.
    if (deletePending(err)) return Fail(SystemError("stat", path, ENOENT));
    return Fail(winError("stat", path, err));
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
  Result<int> fd = openDescriptor(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  file.path_ = path;
  return file;
}

Result<File> File::OpenAppend(const std::string& path, unsigned /*mode*/) {
  // Append access alone: every write lands at the end of the file.
  Result<int> fd = openDescriptor(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  OPEN_ALWAYS, _O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  file.path_ = path;
  return file;
}

Result<File> File::Create(const std::string& path, unsigned /*mode*/) {
  Result<int> fd = openDescriptor(path, GENERIC_WRITE, CREATE_ALWAYS, 0);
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
  if (!::ReadFile(handleOf(fd_), buf, chunk, &got, nullptr)) {
    const DWORD err = GetLastError();
    // The writer of a pipe has closed its end: the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(readError(path_, handleOf(fd_), err));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(handleOf(fd_), buf, chunk, &got, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(readError(path_, handleOf(fd_), err));
  }
  return static_cast<size_t>(got);
}

Status File::Seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(handleOf(fd_), to, nullptr, FILE_BEGIN)) {
    return Fail(winError("seek", path_, GetLastError()));
  }
  return Ok();
}

Status File::Write(std::string_view data) {
  HANDLE handle = handleOf(fd_);
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
      return Fail(winError("write", path_, GetLastError()));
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
  if (!GetFileSizeEx(handleOf(fd_), &size)) return Fail(winError("stat", path_, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Sync() {
  HANDLE handle = handleOf(fd_);
  if (GetFileType(handle) != FILE_TYPE_DISK) return Ok();
  if (!FlushFileBuffers(handle)) return Fail(winError("sync", path_, GetLastError()));
  return Ok();
}

Status File::SyncData() {
  if (!FlushFileBuffers(handleOf(fd_))) return Fail(winError("sync", path_, GetLastError()));
  return Ok();
}

Status File::Truncate(int64_t size) {
  // An append handle may not move the end of its file: a second handle to
  // the same file, with write access, does it.
  HANDLE writer = ReOpenFile(handleOf(fd_), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writer == INVALID_HANDLE_VALUE) return Fail(winError("truncate", path_, GetLastError()));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  const BOOL cut = SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof(end));
  const DWORD err = GetLastError();
  CloseHandle(writer);
  if (!cut) return Fail(winError("truncate", path_, err));
  return Ok();
}

Result<FileIdentity> File::Identity() { return identityOfHandle(handleOf(fd_), path_); }

Status File::Close() {
  if (fd_ < 0) return Fail(SystemError("close", path_, EBADF));
  // The descriptor is released whatever close reports.
  const int fd = fd_;
  fd_ = -1;
  if (!owned_) return Ok();
  if (_close(fd) != 0) return Fail(SystemError("close", path_, errno));
  return Ok();
}

// ---- Added for the portable tests and the poll path (kept apart from the
// rest of this file) ----

Status SetTimeZone(const std::optional<std::string>& zone) {
  // LocalTime reads the process's environment; the C runtime's functions
  // read a copy of their own, set and re-read here as well.
  if (Status set = SetEnv("TZ", zone); !set) return set;
  if (_putenv_s("TZ", zone ? zone->c_str() : "") != 0) return Fail(SystemError("setenv", "TZ", errno));
  _tzset();
  return Ok();
}

}  // namespace linetally::platform
