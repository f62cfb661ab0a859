// Output writes message bodies as lines: to standard output or appended to a
// file. Each line goes out with one write call under a lock, so lines from
// several inputs never interleave, and nothing is buffered in the process:
// once WriteLine returns Ok the line is in the operating system's hands.
// Flush() asks the system to put a file's lines on disk.
//
// Thread-safe.

#ifndef LINETALLY_INTERNAL_STREAM_OUTPUT_H_
#define LINETALLY_INTERNAL_STREAM_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/platform.h"
#include "internal/stream/pipeline_config.h"

namespace linetally::stream {

class Output {
 public:
  // Opens the output; a file is created with mode 0640 when missing and
  // never truncated. Error: "open output file: <cause>".
  static Result<std::unique_ptr<Output>> Open(const OutputConfig& config);
  // Writes to an already open file, named `name` in error texts.
  static std::unique_ptr<Output> ForFile(platform::File file, std::string name);

  // Writes `body` and a line feed. Error: "write <name>: <cause>".
  Status WriteLine(std::string_view body);
  // Puts a file's data on disk; nothing to do for a pipe or a terminal.
  Status Flush();

  uint64_t lines_written() const;
  const std::string& name() const { return name_; }

 private:
  Output(platform::File file, std::string name);

  mutable std::mutex mu_;
  platform::File file_;
  std::string name_;
  uint64_t lines_ = 0;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_OUTPUT_H_
