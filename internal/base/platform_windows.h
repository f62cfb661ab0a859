// What the Windows files of the platform layer share: the system headers,
// the conversions between the program's UTF-8 and the system's UTF-16, the
// translation of Win32 error codes into the program's errors, and the access
// list of private files. Private to the platform layer
// (internal/base/platform_windows_*.cc, internal/base/platform_lock_windows.cc)
// and to the Windows file of the tests' platform support; nothing else
// includes it. Thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_PLATFORM_WINDOWS_H_
#define LINETALLY_INTERNAL_BASE_PLATFORM_WINDOWS_H_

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

#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::platform {

// UTF-8 to UTF-16 and back.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);

// A Win32 error as the rest of the program sees it: the common file errors
// as their errno counterparts (so IsNotFound and the texts match the POSIX
// build), anything else as a system code.
std::error_code CodeOf(DWORD err);
// "<operation> <target>: <cause>" for the Win32 error `err`.
Error WinError(std::string_view operation, std::string_view target, DWORD err);

// The system's handle behind a runtime descriptor.
HANDLE HandleOf(int fd);

// Whether a file written with `mode` is private: nothing for group and
// others, as 0600.
bool IsPrivateMode(unsigned mode);

// The security attributes to create a file written with `mode` with: for a
// private mode, an access list of the file's own, protected from its
// folder's, that lets SYSTEM, the Administrators group and this process's
// user open it and nobody else; for any other mode nullptr, so that the file
// takes its folder's permissions. Built once per process and shared (the
// system only reads it). The error when this process's user cannot be found.
Result<SECURITY_ATTRIBUTES*> NewFileSecurity(unsigned mode);
// The same for a new folder: its entries are passed on to the files and
// folders made in it later (unless they are given their own).
Result<SECURITY_ATTRIBUTES*> NewFolderSecurity(unsigned mode);

// Whether the file or folder behind `handle` (opened with READ_CONTROL) lets nobody
// but SYSTEM, the Administrators and this process's user open it. The error
// says in plain words who else can ("Everyone can open it as well, ...") or
// that the drive keeps no permissions.
Status CheckPrivateAccess(HANDLE handle);

// CheckPrivateAccess for a file just created at `path` for a secret:
// the error is "make <path> private: <why>". The caller closes and deletes
// what it made when it fails, before anything is written to it.
Status CheckNewPrivateFile(HANDLE handle, std::string_view path);

// Appends `arg` to a command line so that the child's runtime splits it
// back into the same argument.
void AppendArgument(std::wstring* line, const std::wstring& arg);

// Hands `which` to WaitForStopSignal, as the console's control handler
// does; the service's control handler stops the program this way.
void DeliverStopSignal(StopSignal which);

// From now on a user's log-off is ignored: a service receives the console's
// log-off event for every user who logs off and must keep running.
void KeepRunningAtLogoff();

// The named event through which a stop request reaches process `pid`
// (see AcceptStopRequests).
std::wstring StopEventName(DWORD pid);

}  // namespace linetally::platform

#endif  // LINETALLY_INTERNAL_BASE_PLATFORM_WINDOWS_H_
