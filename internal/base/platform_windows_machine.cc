// The Windows platform layer's view of the user and the machine: the home
// directory, the environment, the host name, the random source, handle
// limits and the process's memory.

#include "internal/base/platform_windows.h"

#include <bcrypt.h>
#include <psapi.h>

#include <algorithm>
#include <cwchar>

#include "internal/base/platform.h"

namespace linetally::platform {

// USERPROFILE is read into a buffer of 32768 wide characters. On success the call returns the
// length without the terminator. If the value is too long it returns the size needed instead, so
// only a count from 1 to 32767 means the whole value fit.
Result<std::string> HomeDir() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
  if (n > 0 && n < 32768) return Narrow(std::wstring_view(buf, n));
  return Fail("%USERPROFILE% is not defined");
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  // With no buffer, the call returns the size the value needs including its terminator, or 0 if
  // the variable is not set.
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // The second call returns the length without the terminator, so "abc" gives needed 4 and n 3,
  // and the resize drops the trailing NUL.
  value.resize(n);
  return Narrow(value);
}

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD size = 256;
  // `size` goes in as the buffer's capacity and comes back as the count of characters copied,
  // without the terminator.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) {
    return Fail(WinError("hostname", "", GetLastError()));
  }
  return Narrow(std::wstring_view(buf, size));
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block holds NUL-terminated "name=value" strings one after another and ends with an empty
  // one. Each step skips a string and its terminator.
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.push_back(Narrow(e));
  FreeEnvironmentStringsW(block);
  return entries;
}

Status RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // Fills at most 1 MiB per call, so a 3 MiB request takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - filled, 1u << 20));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is a failure.
    if (status < 0)
      return Fail(Error("BCryptGenRandom failed", std::error_code(status, std::system_category())));
    filled += chunk;
  }
  return Ok();
}

// Windows has no per-process descriptor limit to raise: handles are
// limited by memory alone.
Status RaiseOpenFileLimit() { return Ok(); }

// Reports 0, in line with the absence of a limit noted above.
uint64_t OpenFileLimit() { return 0; }

MemoryUse ProcessMemory() {
  MemoryUse use;
  PROCESS_MEMORY_COUNTERS counters{};
  // If the call fails, both fields keep their default values.
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    // Bytes become KiB rounded down, so 1536000 bytes gives 1500.
    use.resident_kib = static_cast<int64_t>(counters.WorkingSetSize / 1024);
    use.peak_kib = static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
  }
  return use;
}

}  // namespace linetally::platform
