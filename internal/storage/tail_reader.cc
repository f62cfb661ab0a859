#include "internal/storage/tail_reader.h"

#include <algorithm>
#include <cstring>

#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"

namespace linetally::storage {

namespace {

// The last line feed in [p, p + n), or nullptr.
const char* findLastLineFeed(const char* p, size_t n) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(p, '\n', n));
#else
  for (const char* q = p + n; q != p;) {
    if (*--q == '\n') return q;
  }
  return nullptr;
#endif
}

}  // namespace

TailReader::TailReader(platform::File file, std::string path, int64_t size, size_t block_bytes)
    : file_(std::move(file)),
      path_(std::move(path)),
      size_(size),
      block_bytes_(block_bytes),
      // Room for the unfinished part of a line (under kMaxLineBytes) plus a
      // block, and as much again, so that the window is moved to the
      // buffer's end at most once per kMaxLineBytes read.
      capacity_(2 * kMaxLineBytes + block_bytes),
      buf_(std::make_unique_for_overwrite<char[]>(capacity_ + EventDecoder::kPadding)),
      lo_(capacity_),
      window_begin_(size),
      line_end_(size),
      decoder_(std::make_unique<EventDecoder>()) {
  // The window always reaches to capacity_; only the padding after it is
  // never read into.
  std::memset(buf_.get() + capacity_, 0, EventDecoder::kPadding);
}

TailReader::~TailReader() = default;

Result<std::unique_ptr<TailReader>> TailReader::Open(const std::string& path, size_t block_bytes) {
  auto file = platform::File::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  Result<int64_t> size = file->Size();
  if (!size) return std::unexpected(size.error());
  return std::unique_ptr<TailReader>(
      new TailReader(std::move(*file), path, *size, std::max<size_t>(block_bytes, 1)));
}

Status TailReader::readBlockBefore() {
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block_bytes_), window_begin_));
  if (lo_ < n) {
    // No room before the window: move what is still needed of it (less than
    // kMaxLineBytes) to the buffer's end.
    const size_t keep = static_cast<size_t>(line_end_ - window_begin_);
    std::memmove(buf_.get() + capacity_ - keep, buf_.get() + lo_, keep);
    lo_ = capacity_ - keep;
  }
  size_t got = 0;
  while (got < n) {
    const int64_t at = window_begin_ - static_cast<int64_t>(n) + static_cast<int64_t>(got);
    auto read = file_.ReadAt(buf_.get() + lo_ - n + got, n - got, at);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) return Fail("read " + path_ + ": the file became shorter while read");
    got += *read;
  }
  lo_ -= n;
  window_begin_ -= static_cast<int64_t>(n);
  return Ok();
}

std::string_view TailReader::lineAt(int64_t start) const {
  const char* p = buf_.get() + lo_ + (start - window_begin_);
  size_t len = static_cast<size_t>(line_end_ - start);
  if (len > 0 && p[len - 1] == '\r') --len;
  return std::string_view(p, len);
}

Result<bool> TailReader::PrevLine(std::string_view* line, int64_t* offset) {
  while (!done_) {
    const char* window = buf_.get() + lo_;
    const char* lf = findLastLineFeed(window, static_cast<size_t>(line_end_ - window_begin_));
    int64_t start = 0;
    if (lf != nullptr) {
      start = window_begin_ + (lf - window) + 1;
    } else if (window_begin_ > 0) {
      if (!skipping_long_line_ && line_end_ - window_begin_ >= static_cast<int64_t>(kMaxLineBytes)) {
        // Too long to be read: forget what is held of it and only look for
        // the line feed before it.
        skipping_long_line_ = true;
      }
      if (skipping_long_line_) {
        lo_ = capacity_;
        line_end_ = window_begin_;
      }
      if (Status s = readBlockBefore(); !s) return std::unexpected(s.error());
      continue;
    } else {
      done_ = true;  // the file's first line
    }
    const bool long_line = skipping_long_line_ || line_end_ - start >= static_cast<int64_t>(kMaxLineBytes);
    // Bytes after the file's last line feed form a line only when there are
    // some.
    const bool empty_end = start == size_;
    const std::string_view found = lineAt(start);
    skipping_long_line_ = false;
    line_end_ = start - 1;  // the line feed before this line
    if (long_line || empty_end) continue;
    *line = found;
    *offset = start;
    return true;
  }
  return false;
}

Result<bool> TailReader::PrevValidLine(std::string_view* line, int64_t* offset, int64_t* id) {
  for (;;) {
    auto more = PrevLine(line, offset);
    if (!more || !*more) return more;
    const size_t capacity = static_cast<size_t>(buf_.get() + capacity_ + EventDecoder::kPadding - line->data());
    if (decoder_->Check(*line, capacity, id)) return true;
  }
}

Status TailReader::FindTail(size_t n, int64_t* tail_offset, size_t* found) {
  *tail_offset = -1;
  *found = 0;
  while (*found < n) {
    std::string_view line;
    int64_t offset = 0;
    int64_t id = 0;
    auto more = PrevValidLine(&line, &offset, &id);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    *tail_offset = offset;
    ++*found;
  }
  return Ok();
}

}  // namespace linetally::storage
