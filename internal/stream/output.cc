/*
 * Writes message bodies as lines to standard output or to a file opened for appending, and counts
 * the lines written. One mutex serialises WriteLine, Flush and lines_written on the shared file
 * and counter.
 */
#include "internal/stream/output.h"

namespace linetally::stream {

Output::Output(platform::File file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

Result<std::unique_ptr<Output>> Output::Open(const OutputConfig& config) {
  if (config.kind == OutputConfig::Kind::kStdout) {
    return ForFile(platform::File::StandardOutput(), "standard output");
  }
  Result<platform::File> file = platform::File::OpenAppend(config.path, 0640);
  // Open failures are prefixed with open output file; no Output is created.
  if (!file) return Fail(Wrap("open output file", file.error()));
  return ForFile(std::move(*file), config.path);
}

std::unique_ptr<Output> Output::ForFile(platform::File file, std::string name) {
  return std::unique_ptr<Output>(new Output(std::move(file), std::move(name)));
}

Status Output::WriteLine(std::string_view body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Body and line feed in one call, without copying the body.
  if (Status written = file_.Write2(body, "\n"); !written) return written;
  // Counted only after a successful write, so a failed write leaves the count unchanged.
  ++lines_;
  return Ok();
}

Status Output::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return file_.Sync();
}

uint64_t Output::lines_written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

}  // namespace linetally::stream
