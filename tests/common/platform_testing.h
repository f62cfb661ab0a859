// The platform calls that only tests use: environment and time zone
// changes, resource limits that provoke failures, file modes,
// child processes with their standard streams and stop requests, and pipes.
// They belong to the platform layer's namespace and error style but live
// beside the tests, so that the programs do not ship them: one
// implementation per system, platform_testing_posix.cc and
// platform_testing_windows.cc (the only files under tests/ that include a
// system header). Every function is thread-safe unless its comment says
// otherwise.

#ifndef LINETALLY_TESTS_COMMON_PLATFORM_TESTING_H_
#define LINETALLY_TESTS_COMMON_PLATFORM_TESTING_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::platform {

// ---- Environment and time zone ----

// Sets this process's environment variable `name`, or removes it when
// `value` is nullopt. Not thread-safe against other environment readers.
Status SetEnv(const std::string& name, const std::optional<std::string>& value);
// The environment variable HomeDir reads first: "HOME" on POSIX,
// "USERPROFILE" on Windows.
const char* HomeVariable();

// Sets this process's TZ variable (nullopt removes it) and makes LocalTime
// and LocalUtcOffset follow it from now on. The zone is in the system's TZ
// syntax. Not thread-safe against other users of the environment or the
// local time functions.
Status SetTimeZone(const std::optional<std::string>& zone);

// ---- Limits that make the system fail on purpose ----

// Caps the size of every file this process writes at `bytes`,
// so that a write past it fails with "file too large" (the signal that
// comes with it on POSIX is ignored meanwhile); RestoreFileSizeLimit puts
// back what was in force before. Not process-wide safe: call them only while
// no other thread writes files. Windows has no such limit: both return an
// error with std::errc::not_supported there.
Status LimitFileSize(uint64_t bytes);
Status RestoreFileSizeLimit();

// Takes every descriptor this process may still open (the
// soft limit lowered to a few above those in use, then filled), so that the
// next socket or file fails with "too many open files"; ReleaseDescriptors
// gives them back and restores the limit. Call them only while no other
// thread opens files. Windows has no such limit: UseUpDescriptors returns an
// error with std::errc::not_supported there.
Status UseUpDescriptors();
Status ReleaseDescriptors();

// ---- Files ----

// Whether files have permission bits (POSIX) that Stat reports and the
// mode arguments set; false on Windows, where a private mode gives a new
// file an access list instead (see ReadFileAccess) and other modes are
// ignored.
bool HasFileModes();

// Who may open a file, besides the account that runs this process.
struct FileAccess {
  // The accounts other than SYSTEM, the Administrators group and this
  // process's user that the file's access list lets open it, by the names
  // the system shows ("Everyone"), or "everyone" when the file has no access
  // list. On POSIX "group" and "others" when the mode gives them anything.
  std::vector<std::string> others;
  // This process's user may read and write it (on POSIX: the owner may).
  bool user_allowed = false;
  // Windows only: the Administrators group may open it; some entry came
  // from the folder; the folder's entries are kept out of the list. Where
  // a system keeps no access lists as given (wine maps them to POSIX modes
  // and back), the first comes back false and the last is never set.
  bool administrators_allowed = false;
  bool inherited = false;
  bool protected_list = false;
};
Result<FileAccess> ReadFileAccess(const std::string& path);

// Lets everyone read `path`. A folder passes it on to what it holds and to
// what is made in it later, as %ProgramData% lets every user read what its
// sub-folders hold; on POSIX a folder gets only its own mode, since a new
// file's mode comes from the program that makes it (0644 for a test's
// files, 0600 for the program's private ones).
Status LetEveryoneRead(const std::string& path);

// The check the Windows platform layer makes of each private file it
// creates, applied to `path`: Ok when nobody but SYSTEM, the Administrators
// and this process's user may open it, else why not, in the words the user
// is shown. Not supported on POSIX, where the mode alone tells.
Status CheckPrivateFile(const std::string& path);

// ---- Processes ----

// Raises signal `signal_number` (a number of platform::Signals()) in this
// process, as the system would deliver it.
Status RaiseSignal(int signal_number);

// Starts `argv` (the program is looked up on PATH) with standard input,
// output and error taken from the three descriptors (-1: the null device),
// and with `environment` ("NAME=value" entries) or, when it is null, this
// process's environment. The child starts with a clean signal state: no
// blocked signals and default actions for SIGINT, SIGTERM and SIGPIPE on
// POSIX; on Windows its own process group with Ctrl+C handling on, so that
// StopProcess reaches it alone. Returns the child's process id; the caller
// waits for it with WaitProcess.
Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment = nullptr);

// Waits up to `limit` (zero: only looks) for the child `pid` started by
// Spawn to end. Its exit status once it has ended (128 + n when signal n
// ended it); nothing while it runs. Once it returned a status the id is
// forgotten and must not be waited for again.
Result<std::optional<int>> WaitProcess(int pid, std::chrono::milliseconds limit);

// Asks the child `pid` to stop in order: SIGTERM on POSIX. On Windows a
// stop request when the child accepts them (AcceptStopRequests), else
// Ctrl+Break to its process group; where neither reaches the child (it has
// no console shared with this process, or under wine) the child is ended at
// once with TerminateProcess, exit status 143.
Status StopProcess(int pid);
// Sends the child `pid` a POSIX signal; on Windows an interrupt or
// termination number stops it as StopProcess does and any other number ends
// it at once.
Status SignalProcess(int pid, int signal_number);
// Ends the child `pid` at once.
Status KillProcess(int pid);

// A pipe: what is written to `write_end` is read from `read_end`. Neither
// end is inherited by a child unless passed to Spawn.
Status MakePipe(File* read_end, File* write_end);

}  // namespace linetally::platform

#endif  // LINETALLY_TESTS_COMMON_PLATFORM_TESTING_H_
