#include "internal/storage/event_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "internal/base/thread_entry.h"
#include "internal/storage/event_decoder.h"

namespace linetally::storage {

namespace {

// The buffer holds twice the longest line, so that there is always room for
// a whole line after the unread end of the previous one.
constexpr size_t kBlockBytes = 2 * kMaxLineBytes;
// Bytes asked for per read: large enough to keep system calls rare, small
// enough that the bytes are still in the cache when they are parsed.
constexpr size_t kReadBytes = 256 * 1024;
// Files at least this large are counted on two threads: below it the second
// thread's start costs more than it saves.
constexpr int64_t kSplitCountBytes = 16 << 20;

}  // namespace

EventFileReader::EventFileReader(platform::File file, std::string path)
    : file_(std::move(file)),
      path_(std::move(path)),
      // Not zeroed: only the part a read fills is ever touched, so a reader
      // that reads little (a stalled download) holds little memory.
      buf_(std::make_unique_for_overwrite<char[]>(kBlockBytes + EventDecoder::kPadding)),
      capacity_(kBlockBytes),
      decoder_(std::make_unique<EventDecoder>()) {}

EventFileReader::~EventFileReader() = default;

Result<std::unique_ptr<EventFileReader>> EventFileReader::Open(const std::string& path) {
  auto file = platform::File::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<EventFileReader>(new EventFileReader(std::move(*file), path));
}

size_t EventFileReader::CapacityFrom(const char* p) const {
  return static_cast<size_t>(buf_.get() + capacity_ + EventDecoder::kPadding - p);
}

Status EventFileReader::Fill() {
  char* base = buf_.get();
  if (start_ > 0) {
    std::memmove(base, base + start_, end_ - start_);
    buf_offset_ += static_cast<int64_t>(start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = file_.Read(base + end_, std::min(kReadBytes, capacity_ - end_));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return Ok();
}

Result<bool> EventFileReader::NextLine(std::string_view* line, int64_t* offset) {
  for (;;) {
    const char* base = buf_.get();
    const size_t from = start_ + scanned_;
    const void* found = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
    if (found != nullptr) {
      const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - base);
      const size_t line_start = start_;
      start_ = lf + 1;
      scanned_ = 0;
      if (skipping_long_line_) {
        // The line feed that ends an over-long line.
        skipping_long_line_ = false;
        continue;
      }
      if (lf + 1 - line_start > kMaxLineBytes) continue;
      size_t len = lf - line_start;
      if (len > 0 && base[lf - 1] == '\r') --len;
      *line = std::string_view(base + line_start, len);
      *offset = buf_offset_ + static_cast<int64_t>(line_start);
      return true;
    }
    scanned_ = end_ - start_;
    if (skipping_long_line_ || scanned_ >= kMaxLineBytes) {
      // Too long to be read: drop what has been read of it and skip the rest
      // up to its line feed, holding no more than one block meanwhile.
      skipping_long_line_ = true;
      buf_offset_ += static_cast<int64_t>(end_);
      start_ = end_ = scanned_ = 0;
    }
    if (eof_) {
      if (skipping_long_line_ || start_ == end_) return false;
      // A last line without a line feed.
      size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') --len;
      *line = std::string_view(base + start_, len);
      *offset = buf_offset_ + static_cast<int64_t>(start_);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    if (auto s = Fill(); !s) return std::unexpected(s.error());
  }
}

Result<bool> EventFileReader::Next(Event* event) {
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    auto more = NextLine(&line, &offset);
    if (!more || !*more) return more;
    if (decoder_->Decode(line, CapacityFrom(line.data()), event)) return true;
  }
}

Result<bool> EventFileReader::NextValidLine(std::string_view* line, int64_t* offset, int64_t* id) {
  for (;;) {
    auto more = NextLine(line, offset);
    if (!more || !*more) return more;
    if (decoder_->Check(*line, CapacityFrom(line->data()), id)) return true;
  }
}

Status EventFileReader::Seek(int64_t offset) {
  if (Status sought = file_.Seek(offset); !sought) return sought;
  buf_offset_ = offset;
  start_ = end_ = scanned_ = 0;
  eof_ = false;
  skipping_long_line_ = false;
  return Ok();
}

Result<bool> EventFileReader::SeekToLineAtOrAfter(int64_t offset) {
  if (offset <= 0) {
    if (auto s = Seek(0); !s) return std::unexpected(s.error());
    return true;
  }
  // The first line feed at or after offset - 1 ends the line that holds
  // byte offset - 1; the next line is the first one to start at `offset` or
  // later. Bytes before it are dropped as they are searched.
  if (auto s = Seek(offset - 1); !s) return std::unexpected(s.error());
  for (;;) {
    const char* base = buf_.get();
    const void* found = start_ < end_ ? std::memchr(base + start_, '\n', end_ - start_) : nullptr;
    if (found != nullptr) {
      start_ = static_cast<size_t>(static_cast<const char*>(found) - base) + 1;
      return true;
    }
    buf_offset_ += static_cast<int64_t>(end_);
    start_ = end_ = 0;
    if (eof_) return false;
    if (auto s = Fill(); !s) return std::unexpected(s.error());
  }
}

Result<int64_t> EventFileReader::CountValidLinesBefore(int64_t end) {
  int64_t count = 0;
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    auto more = NextLine(&line, &offset);
    if (!more) return std::unexpected(more.error());
    if (!*more || offset >= end) return count;
    int64_t id = 0;
    if (decoder_->Check(line, CapacityFrom(line.data()), &id)) ++count;
  }
}

Status EventFileReader::FindTail(size_t n, int64_t* tail_offset, int64_t* max_id) {
  *tail_offset = -1;
  if (n == 0) n = 1;
  // Offsets of the last n decodable lines, as a ring that grows only as far
  // as the file has such lines.
  std::vector<int64_t> offsets;
  size_t next = 0;
  Status status = Ok();
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    int64_t id = 0;
    auto more = NextValidLine(&line, &offset, &id);
    if (!more) {
      status = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (offsets.size() < n) {
      offsets.push_back(offset);
    } else {
      offsets[next] = offset;
      next = (next + 1) % n;
    }
    if (id > *max_id) *max_id = id;
  }
  // Until the ring is full, `next` stays 0: the oldest offset is the first.
  if (!offsets.empty()) *tail_offset = offsets[next];
  return status;
}

Status ForEachEvent(const std::string& path, const std::function<bool(const Event&)>& fn) {
  auto reader = EventFileReader::Open(path);
  if (!reader) return Fail(Wrap("open file", reader.error()));
  Event event;
  for (;;) {
    auto more = (*reader)->Next(&event);
    if (!more) return Fail(Wrap("read file", more.error()));
    if (!*more || !fn(event)) return Ok();
  }
}

Status ForEachLastEvent(const std::string& path, int limit,
                        const std::function<bool(const Event&)>& fn) {
  auto opened = EventFileReader::Open(path);
  if (!opened) return Fail(Wrap("open file", opened.error()));
  EventFileReader& reader = **opened;
  Event event;
  if (limit <= 0) {
    for (;;) {
      auto more = reader.Next(&event);
      if (!more) return Fail(Wrap("read file", more.error()));
      if (!*more || !fn(event)) return Ok();
    }
  }

  // First find where the last `limit` events begin without building any,
  // then decode from there. Lines appended after the first pass (the store
  // may be appending to the file) are not read: the answer is the file's
  // last `limit` events as the first pass found them.
  int64_t tail_offset = -1;
  int64_t max_id = 0;
  if (auto s = reader.FindTail(static_cast<size_t>(limit), &tail_offset, &max_id); !s) {
    return Fail(Wrap("read file", s.error()));
  }
  if (tail_offset < 0) return Ok();
  if (auto s = reader.Seek(tail_offset); !s) return Fail(Wrap("read file", s.error()));
  for (int left = limit; left > 0; --left) {
    auto more = reader.Next(&event);
    if (!more) return Fail(Wrap("read file", more.error()));
    if (!*more || !fn(event)) break;
  }
  return Ok();
}

Result<std::vector<Event>> LoadJSONL(const std::string& path, int limit) {
  std::vector<Event> events;
  Status read = ForEachLastEvent(path, limit, [&](const Event& event) {
    events.push_back(event);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return events;
}

Result<int64_t> CountJSONLLinesBetween(const std::string& path, int64_t begin, int64_t end) {
  auto opened = EventFileReader::Open(path);
  if (!opened) return Fail(Wrap("open file", opened.error()));
  EventFileReader& reader = **opened;
  auto found = reader.SeekToLineAtOrAfter(begin);
  if (!found) return Fail(Wrap("read file", found.error()));
  if (!*found) return 0;
  auto count = reader.CountValidLinesBefore(end);
  if (!count) return Fail(Wrap("read file", count.error()));
  return count;
}

Result<int64_t> CountJSONLLines(const std::string& path) {
  auto opened = EventFileReader::Open(path);
  if (!opened) {
    if (IsNotFound(opened.error())) return 0;
    return Fail(Wrap("open file", opened.error()));
  }
  constexpr int64_t kToTheEnd = std::numeric_limits<int64_t>::max();
  Result<platform::FileInfo> info = platform::Stat(path);
  const int64_t size = info ? info->size : 0;
  if (size >= kSplitCountBytes) {
    // Checking lines costs more than reading them, so the second half of a
    // large file is counted on a second thread. Each line is counted by the
    // half it starts in; lines appended meanwhile fall to the second half.
    const int64_t middle = size / 2;
    // Stays a failure unless the worker finishes its count.
    Result<int64_t> second = Fail("read file: count ended early");
    try {
      std::jthread worker([&] {
        RunGuarded("event count", [&] { second = CountJSONLLinesBetween(path, middle, kToTheEnd); });
      });
      auto first = (*opened)->CountValidLinesBefore(middle);
      worker.join();
      if (!first) return Fail(Wrap("read file", first.error()));
      if (!second) return second;
      return *first + *second;
    } catch (const std::system_error&) {
      // No thread to be had: count on this one alone.
    }
  }
  auto count = (*opened)->CountValidLinesBefore(kToTheEnd);
  if (!count) return Fail(Wrap("read file", count.error()));
  return count;
}

}  // namespace linetally::storage
