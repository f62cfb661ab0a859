#include "internal/stream/output.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace linetally::stream {

Output::Output(int fd, std::string name, platform::File owned)
    : fd_(fd), name_(std::move(name)), owned_(std::move(owned)) {}

Result<std::unique_ptr<Output>> Output::Open(const OutputConfig& config) {
  if (config.kind == OutputConfig::Kind::kStdout) {
    return ForDescriptor(STDOUT_FILENO, "standard output");
  }
  Result<platform::File> file = platform::File::OpenAppend(config.path, 0640);
  if (!file) return Fail(Wrap("open output file", file.error()));
  int fd = file->fd();
  return std::unique_ptr<Output>(new Output(fd, config.path, std::move(*file)));
}

std::unique_ptr<Output> Output::ForDescriptor(int fd, std::string name) {
  return std::unique_ptr<Output>(new Output(fd, std::move(name), platform::File()));
}

Status Output::WriteLine(std::string_view body) {
  static const char kNewline = '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // Body and line feed in one call, without copying the body.
  iovec parts[2] = {{const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(&kNewline), 1}};
  size_t remaining = body.size() + 1;
  int index = 0;
  while (remaining > 0) {
    ssize_t n = ::writev(fd_, parts + index, 2 - index);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", name_, errno));
    }
    // A short write: skip what went out and write the rest.
    size_t done = static_cast<size_t>(n);
    remaining -= done;
    while (index < 2 && done >= parts[index].iov_len) {
      done -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
      parts[index].iov_len -= done;
    }
  }
  ++lines_;
  return Ok();
}

Status Output::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat info;
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return Ok();
  if (::fsync(fd_) != 0) return Fail(SystemError("sync", name_, errno));
  return Ok();
}

uint64_t Output::lines_written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

}  // namespace linetally::stream
