// Small wrappers around the operating system, kept in one place so the rest
// of the program stays portable: home directory, random bytes, the console
// check, network interfaces, starting a helper process, and files.
// Every function is thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_PLATFORM_H_
#define LINETALLY_INTERNAL_BASE_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace linetally::platform {

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();

// Fills `out` from the system's cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// True when standard error is an interactive console.
bool StderrIsTerminal();

// Writes `text` to standard error, unbuffered, all of it unless standard
// error cannot be written to (then the rest is dropped).
void WriteStderr(std::string_view text);

// The offset of the local time zone from UTC, in seconds, at the moment
// `unix_seconds` (daylight saving time included); 0 when it cannot be told.
int32_t LocalUTCOffset(int64_t unix_seconds);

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

// Starts `argv` (the program is looked up on PATH) with standard input,
// output and error taken from the three descriptors, and with `environment`
// ("NAME=value" entries) or, when it is null, this process's environment.
// The child starts with no blocked signals and default actions for SIGINT,
// SIGTERM and SIGPIPE, whatever this process has blocked or ignored.
// Returns the child's process id; the caller reaps it.
Result<int> Spawn(const std::vector<std::string>& argv, const int (&stdio)[3],
                  const std::vector<std::string>* environment = nullptr);

// Starts `argv` without waiting for it; the process is ended if it still
// runs after `limit`. Its output goes nowhere and its exit status is ignored.
// It starts with no blocked signals and default signal actions, whatever
// this process has blocked or ignored.
Status StartProcessWithLimit(const std::vector<std::string>& argv, std::chrono::seconds limit);

// Joins two path pieces with the platform's separator.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of `path` ("." when there is none).
std::string DirName(std::string_view path);

// Creates `path` and its missing ancestors with `mode`.
Status MkdirAll(const std::string& path, unsigned mode);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` through a temporary file in the same
// directory (created with `mode`, flushed to disk, then renamed), so that a
// crash never leaves a partly written file behind.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// An open file descriptor that is closed when the object goes away.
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

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data` (one write call unless the system splits it).
  Status Write(std::string_view data);
  // Closes the descriptor. It is released even when the close reports an
  // error, so a File never leaks its descriptor.
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace linetally::platform

#endif  // LINETALLY_INTERNAL_BASE_PLATFORM_H_
