// The operating system, behind one small interface so that the rest of the
// program stays portable: home directory, random bytes, the console, network
// interfaces and name lookup, starting a helper program, stop signals, files,
// the lock of a state directory and the Windows service manager. Nothing else in the program
// includes a system header. What only the tests need of the system lives beside them
// (tests/common/platform_testing.h).
//
// One implementation per system, chosen by the build: platform_posix.cc and
// platform_lock_posix.cc (Linux and other POSIX systems), and on Windows
// platform_windows_*.cc, one file per section below, with
// platform_lock_windows.cc and platform_windows_service.cc. Paths are UTF-8 on both. Every function
// is thread-safe unless its comment says otherwise.

#ifndef LINETALLY_INTERNAL_BASE_PLATFORM_H_
#define LINETALLY_INTERNAL_BASE_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <ctime>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace linetally::platform {

class File;

// ---- The user and the machine ----

// The user's home directory: $HOME (else the password database) on POSIX,
// %USERPROFILE% on Windows.
Result<std::string> HomeDir();

// This machine's host name.
Result<std::string> HostName();

// The value of this process's environment variable `name`; nullopt when it
// is not set.
std::optional<std::string> GetEnv(const std::string& name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> Environment();

// Fills `out` from the system's cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// The text of an errno value in the system's words ("no such file or
// directory" style, first letter as the system has it).
std::string ErrnoText(int errno_value);
// The text of a std::system_category() code: an errno value on POSIX, a
// Win32 or Winsock error on Windows.
std::string SystemCodeText(int code);

// strtod in the "C" locale whatever the process locale is: decimal and
// hexadecimal forms, errno set as strtod sets it.
double StrtodC(const char* text, char** end);

// Lets the process open as many files and sockets as the system allows it
// (the soft descriptor limit raised to the hard one). Nothing to do where
// there is no such limit.
Status RaiseOpenFileLimit();
// This process's soft limit on open files and sockets; 0 where there is no
// such limit. The HTTP server's connection cap follows it.
uint64_t OpenFileLimit();

// Memory use of this process, in KiB: resident now and at its peak (the
// working set on Windows); 0 where the system cannot tell.
struct MemoryUse {
  int64_t resident_kib = 0;
  int64_t peak_kib = 0;
};
MemoryUse ProcessMemory();

// ---- Clock and calendar ----

// The calendar fields of `unix_seconds` in UTC and in the local time zone.
std::tm UtcTime(int64_t unix_seconds);
std::tm LocalTime(int64_t unix_seconds);
// The local time zone's offset from UTC at `unix_seconds`, in seconds east.
int32_t LocalUtcOffset(int64_t unix_seconds);

// ---- The console ----

// True when standard error is an interactive console that shows the
// terminal's colour and style sequences. On Windows this asks
// GetConsoleMode and turns on virtual-terminal processing.
bool StderrIsTerminal();

// Writes `text` to standard error, unbuffered, all of it unless standard
// error cannot be written to (then the rest is dropped).
void WriteStderr(std::string_view text);

// ---- Stop signals ----

// Interrupt: Ctrl+C. Terminate: SIGTERM on POSIX; Ctrl+Break, closing the
// console window, log-off and system shutdown on Windows.
enum class StopSignal { kInterrupt, kTerminate };

// "interrupt" or "terminated".
const char* StopSignalName(StopSignal signal);

// Takes the stop signals away from their default action so that
// WaitForStopSignal() receives them, and makes a vanished reader of a pipe
// or socket a write error instead of the end of the process. Call it once,
// before the process starts any thread: on POSIX every thread started later
// inherits the blocked signals. Signals that arrive before a wait are kept
// for it.
void CatchStopSignals();

// Lets StopProcess, called by another program, reach this process: on
// Windows, which has no signals between processes, a stop request then
// arrives as SIGTERM raised on a thread of this process, for a handler the
// program set (a Boost.Asio signal_set, or CatchStopSignals, which calls
// this itself). Nothing to do on POSIX, where StopProcess sends SIGTERM.
void AcceptStopRequests();

// Blocks until a stop signal arrives (or one arrived since the last wait)
// and tells which. Once one has been received, later ones are absorbed so
// that the program can finish its ordered shutdown. On Windows, closing the
// console, log-off and shutdown leave the system a few seconds before it
// ends the process; the handler waits for them rather than returning early.
StopSignal WaitForStopSignal();

// Makes a write to a pipe or socket whose reader has gone away fail with an
// error instead of ending the process (SIGPIPE ignored). Nothing to do on
// Windows.
void IgnoreBrokenPipe();

// Signal numbers for a Boost.Asio signal_set and for SignalProcess: SIGINT,
// SIGTERM, the two user signals, SIGKILL, SIGPIPE, and SIGBREAK, which the
// Windows runtime raises for a Ctrl+Break typed into the console. Each is -1
// where the system has no such signal (Windows has only the first two and
// the last; SignalProcess ends a child at once for any number but the first
// two).
struct SignalNumbers {
  int interrupt;
  int terminate;
  int user1;
  int user2;
  int kill = -1;
  int broken_pipe = -1;
  int console_break = -1;
};
SignalNumbers Signals();

// ---- Network ----

// One network interface with its flags and addresses, in the order the
// operating system reports them.
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address in its raw form: 4 bytes (IPv4) or 16 bytes (IPv6).
  std::vector<std::vector<uint8_t>> addresses;
};
Result<std::vector<NetworkInterface>> ListInterfaces();

// An address found by LookupHost: 4 or 16 bytes, with the IPv6 scope.
struct HostAddress {
  std::vector<uint8_t> bytes;
  uint32_t scope_id = 0;
};

// The system's name lookup of `host` (blocking; the caller bounds it). The
// error is the cause alone, in lower case ("no address associated with
// hostname", "name or service not known", ...).
Result<std::vector<HostAddress>> LookupHost(const std::string& host);

// The raw bytes of a numeric IPv4 (4 bytes) or IPv6 (16 bytes) address;
// nothing when `text` is not one.
std::optional<std::vector<uint8_t>> ParseIPAddress(const std::string& text);

// Whether a listening socket is to be bound with SO_REUSEADDR. On POSIX it
// lets a restarted server bind its port while the last run's connections
// wait out TIME_WAIT; on Windows it would let a second socket bind the same
// port too (a port in use would not be refused), and is not needed there.
bool ListenReusesAddress();

// ---- Processes ----

// Starts `argv` (the program looked up on PATH) without waiting for it; the
// process is ended if it still runs after `limit`. Its output goes nowhere
// and its exit status is ignored. It starts with a clean signal state (no
// blocked signals, default actions for SIGINT, SIGTERM and SIGPIPE) on
// POSIX, and in its own process group on Windows.
Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit);

// ---- Paths and files ----

// File modes. A mode applies to a file the call creates; a file that is
// there already keeps its permissions. On POSIX the mode is the file's
// permission bits. Windows has none: a private mode (nothing for group and
// others, as 0600 or 0700) gives the new file or folder an access list of
// its own, set as it is created and before anything is written, that lets
// only SYSTEM, the Administrators group and this process's user open it, and
// keeps the parent folder's permissions out (under %ProgramData% every user
// could read the file, and make files in the folder, otherwise); a private
// folder passes its list on to what is made in it. Any other mode leaves the
// new file or folder its parent's permissions. A drive that keeps no
// permissions (FAT, exFAT) leaves everything on it open to every user of the
// computer; the program's files and folders are made there all the same, so
// that recording goes on, and only WriteSecretFile refuses such a place.

// Joins two path pieces with the platform's separator.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of `path` ("." when there is none).
std::string DirName(std::string_view path);

// Creates `path` and its missing ancestors with `mode` (see File modes
// above); folders that exist already are left as they are.
Status MkdirAll(const std::string& path, unsigned mode);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` through a temporary file in the same
// directory (created with `mode`, flushed to disk, then renamed over the
// old one: rename on POSIX, MoveFileExW with replace and write-through on
// Windows), so that a crash never leaves a partly written file behind.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// WriteFileAtomic with a private mode, for a secret (a password, a key):
// where the new file does not come out private (a drive that keeps no
// permissions, a share that adds its own), nothing is written and the call
// fails with "make <path> private: <why, in plain words>".
Status WriteSecretFile(const std::string& path, std::string_view data);

// Creates a new, empty directory with a unique name starting with `prefix`
// in the system's folder for temporary files, readable by this user alone.
Result<std::string> MakeTempDir(std::string_view prefix);

// Renames `from` to `to`, replacing `to` when it exists.
Status RenameFile(const std::string& from, const std::string& to);

// Removes a file; a missing one is not an error.
Status RemoveFile(const std::string& path);

// Removes an empty directory; a missing one is not an error.
Status RemoveDir(const std::string& path);

// Puts the entries of directory `path` on disk, so that a file just created
// in it (or renamed into it) is still found after a power cut: fsync of the
// directory on POSIX. Nothing to do on Windows, where a name is made
// durable with the file it names.
Status SyncDir(const std::string& path);

// The names in directory `path` (without "." and ".."), in no set order.
Result<std::vector<std::string>> ListDir(const std::string& path);

// What the system tells about a path.
struct FileInfo {
  int64_t size = 0;
  bool directory = false;
  bool regular = false;
  unsigned mode = 0;  // permission bits on POSIX; 0 on Windows
};
Result<FileInfo> Stat(const std::string& path);

// Which file a path or an open file is: equal identities are the same file.
// A file that was deleted and created again, or replaced by a rename, has a
// new identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> IdentityOf(const std::string& path);

// An open file, closed when the object goes away. fd() is a C runtime
// descriptor on every system (on Windows it wraps the file's handle). One
// thread at a time uses a File.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for reading only.
  static Result<File> OpenRead(const std::string& path);
  // Opens for appending, creating the file with `mode` when missing and
  // never truncating it.
  static Result<File> OpenAppend(const std::string& path, unsigned mode);
  // Opens for writing, creating the file with `mode` or emptying it.
  static Result<File> Create(const std::string& path, unsigned mode);
  // Standard output, not closed by this object.
  static File StandardOutput();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads up to `n` bytes at the current position; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Reads up to `n` bytes at `offset` (the position is left as it was on
  // POSIX, undefined on Windows).
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  // Moves the position to `offset` bytes from the start.
  Status Seek(int64_t offset);
  // Writes all of `data` (one write call unless the system splits it).
  Status Write(std::string_view data);
  // Writes `a` then `b` as one write where the system allows it.
  Status Write2(std::string_view a, std::string_view b);
  // The file's size now.
  Result<int64_t> Size();
  // Puts the file's data on disk; nothing to do when it is not a regular
  // file (a pipe or a console).
  Status Sync();
  // Puts the file's data on disk (and its size, where the data grew it),
  // without the other metadata such as times: fdatasync on Linux,
  // FlushFileBuffers on Windows. One system call; for regular files only.
  Status SyncData();
  // Cuts the file back to its first `size` bytes.
  Status Truncate(int64_t size);
  // Which file this is (see FileIdentity).
  Result<FileIdentity> Identity();
  // Closes the descriptor. It is released even when the close reports an
  // error, so a File never leaks its descriptor.
  Status Close();

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::string path_;
};

// ---- One process per directory ----

// What TryLockFile found.
struct FileLock {
  // Open while this process holds the lock: closing it, or the end of the
  // process (a kill included), releases the lock.
  File file;
  bool taken = false;
  // When another process holds the lock: the text it wrote into the file
  // (empty if it has not written it yet).
  std::string holder;
};

// Takes the exclusive lock of the file `path` (created with `mode` when
// missing) without waiting, and once taken replaces the file's text with
// `text`. The lock is the system's own (flock on POSIX, LockFileEx on
// Windows, on a byte past the text so that the text stays readable), so a
// process that was killed leaves no lock behind. The error is for a file
// that cannot be opened or locked at all.
Result<FileLock> TryLockFile(const std::string& path, unsigned mode, std::string_view text);

// This process's id, as the system shows it to users.
int CurrentProcessId();

// ---- The Windows service ----
//
// On POSIX systems there is no service manager of this kind (a systemd
// unit starts the program as it is): every function below fails with
// "the Windows service manager is not on this system".

// The full path of this program's executable.
Result<std::string> ProgramPath();

// The machine's folder for data shared by all users and services
// (%ProgramData%, C:\ProgramData on a usual installation).
Result<std::string> ProgramDataDir();

// How the program ended under the service manager.
struct ServiceExit {
  int status = 0;
  // Threads are still at work that must not run into the process's
  // teardown: the process ends at once after the stopped report.
  bool end_process_now = false;
};
// The program's work as a service. It calls `report_running` once its
// start-up is done, then waits for a stop signal (WaitForStopSignal): the
// manager's stop, shutdown and preshutdown controls arrive there as
// StopSignal::kTerminate, as a console's close does.
using ServiceBody = std::function<ServiceExit(const std::function<void()>& report_running)>;

// Hands this process to the service manager as the service `name` and runs
// `body` as it: start-pending, running, stop-pending and stopped are
// reported as ServiceLifecycle describes, with a heartbeat while pending.
// A user logging off does not stop the service. Returns the body's status
// once the service has stopped; the error when the process was not started
// by the service manager ("the program was not started by the service
// manager"), or the dispatcher failed.
Result<int> RunAsService(const std::string& name, const ServiceBody& body);

// A service entry for InstallService.
struct ServiceRegistration {
  std::string name;          // the key ("TessalineReader")
  std::string display_name;  // as the Services panel lists it
  std::string description;
  // The program and its arguments, each quoted as needed.
  std::vector<std::string> command_line;
  // Started by the system at boot, before anyone logs on; else by hand.
  bool start_with_windows = true;
  // After the service ends with a failure (a crash, or a stop with a
  // status other than 0), the manager restarts it after each of these
  // delays in turn, the last one for every later failure; the count starts
  // again after `failure_reset` without a failure.
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds failure_reset{0};
  // How long a system shutdown waits for the service's ordered stop.
  std::chrono::seconds shutdown_wait{0};
};

// Creates the service, or updates the one of that name, to run as the
// local system account, with the recovery above; then starts it unless it
// runs already. Needs an administrator.
Status InstallService(const ServiceRegistration& registration);

// Stops the service `name` (waiting up to `stop_limit` for its ordered
// stop) and removes it. A service that does not exist is not an error.
Status RemoveService(const std::string& name, std::chrono::seconds stop_limit);

}  // namespace linetally::platform

#endif  // LINETALLY_INTERNAL_BASE_PLATFORM_H_
