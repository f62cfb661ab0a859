// The Windows platform layer's texts: UTF-8 inside the program and UTF-16 at
// the system's interface, Win32, Winsock and runtime error codes as the
// program's errors and in the words the POSIX build uses, and numbers read
// from text whatever the locale.

#include "internal/base/platform_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/platform.h"

namespace linetally::platform {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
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
std::error_code CodeOf(DWORD err) {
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

Error WinError(std::string_view operation, std::string_view target, DWORD err) {
  return SystemError(operation, target, CodeOf(err));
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
  std::string message = Narrow(std::wstring_view(text, n));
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

}  // namespace linetally::platform
