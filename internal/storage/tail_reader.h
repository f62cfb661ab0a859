// TailReader reads an event file's lines backwards, from its end towards its
// start, in blocks read at their offsets, so that the last lines of a long
// file cost what they hold, not what the file holds.
//
// It splits the file into the same lines as EventFileReader (event_file.h)
// and skips the same ones: a line over kMaxLineBytes, line ending included,
// is skipped however many blocks it spans (memory stays bounded meanwhile),
// one carriage return before a line feed is dropped, and a last line without
// a line feed is read too. The file's size is taken when it is opened; bytes
// appended later are not read.
//
// Used by one thread at a time.

#ifndef LINETALLY_INTERNAL_STORAGE_TAIL_READER_H_
#define LINETALLY_INTERNAL_STORAGE_TAIL_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/platform.h"

namespace linetally::storage {

class EventDecoder;

// Bytes read per block by default.
inline constexpr size_t kTailBlockBytes = 256 * 1024;

class TailReader {
 public:
  // Opens `path` read-only; `block_bytes` (at least 1) is the size of each
  // read. The error is the open failure itself (unwrapped), so IsNotFound()
  // tells a missing file.
  static Result<std::unique_ptr<TailReader>> Open(const std::string& path,
                                                  size_t block_bytes = kTailBlockBytes);

  ~TailReader();
  TailReader(const TailReader&) = delete;
  TailReader& operator=(const TailReader&) = delete;

  // The line before the one returned last (the file's last line at first),
  // whether it decodes or not: true with *line (valid until the next call)
  // and *offset (where it starts) set; false once the file's start is passed.
  Result<bool> PrevLine(std::string_view* line, int64_t* offset);

  // Like PrevLine, but only lines that decode into an Event; *id gets its id.
  Result<bool> PrevValidLine(std::string_view* line, int64_t* offset, int64_t* id);

  // Reads back until the last `n` decodable lines are found (or the file's
  // start): *found gets how many there are (at most n) and *tail_offset
  // where the first of them starts (-1 when there is none).
  Status FindTail(size_t n, int64_t* tail_offset, size_t* found);

 private:
  TailReader(platform::File file, std::string path, int64_t size, size_t block_bytes);

  // Reads the block before the window, keeping the bytes from the window's
  // start to line_end_.
  Status readBlockBefore();
  // The line [start, line_end_) as held in the buffer; line_end_ moves on.
  std::string_view lineAt(int64_t start) const;

  platform::File file_;
  std::string path_;  // for error texts
  int64_t size_;      // the file's size when opened
  size_t block_bytes_;
  size_t capacity_;              // usable bytes of buf_, padding excluded
  std::unique_ptr<char[]> buf_;  // window at its end, then the parser's padding
  size_t lo_;                    // buf_ index of the window's first byte
  int64_t window_begin_;         // file offset of buf_[lo_]
  int64_t line_end_;             // file offset where the next line back ends
  bool skipping_long_line_ = false;
  bool done_ = false;
  std::unique_ptr<EventDecoder> decoder_;
};

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_TAIL_READER_H_
