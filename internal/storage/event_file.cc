#include "internal/storage/event_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "internal/base/scan.h"
#include "internal/base/thread_entry.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/tail_reader.h"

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

Result<bool> EventFileReader::NextView(EventLineView* view) {
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    auto more = NextLine(&line, &offset);
    if (!more || !*more) return more;
    if (ParseEventLine(line, view)) return true;
    if (decoder_->Decode(line, CapacityFrom(line.data()), &event_)) {
      ViewEvent(event_, &encoded_, view);
      return true;
    }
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

namespace {

// False when `line` cannot decode into an event whose id is above `floor`
// (see LargestIDBefore). The decoder takes the last member whose name folds
// to "id"; a name that folds so is "id" in either case between quotes, or
// holds an escape.
bool MayHoldIDAbove(std::string_view line, int64_t floor) {
  const char* p = line.data();
  const char* const end = p + line.size();
  constexpr std::string_view kStart = "{\"id\":";
  bool has_id = false;
  if (line.starts_with(kStart)) {
    const char* q = p + kStart.size();
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    const char* const digits = q;
    int64_t n = 0;
    // Up to 18 digits always fit; a longer id is checked in full.
    while (q < end && *q >= '0' && *q <= '9' && q - digits < 18) n = n * 10 + (*q++ - '0');
    if (q == digits || (q < end && *q >= '0' && *q <= '9')) return true;
    // Whatever follows, the line decodes to this id or not at all.
    if ((negative ? -n : n) > floor) return true;
    has_id = true;
    p = q;
  }
  if (scan::FindQuotedPairOrBackslash(p, end, 'i', 'd') != end) return true;
  // Without an id member the event's id is 0.
  return !has_id && floor < 0;
}

}  // namespace

Result<int64_t> EventFileReader::LargestIDBefore(int64_t end, int64_t floor) {
  for (;;) {
    std::string_view line;
    int64_t offset = 0;
    auto more = NextLine(&line, &offset);
    if (!more) return std::unexpected(more.error());
    if (!*more || offset >= end) return floor;
    if (!MayHoldIDAbove(line, floor)) continue;
    int64_t id = 0;
    if (decoder_->Check(line, CapacityFrom(line.data()), &id) && id > floor) floor = id;
  }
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

namespace {

// Opens `path` at the first of its last `limit` decodable lines, found by
// reading back from the end; *found gets how many there are. Lines
// appended meanwhile (the store may be appending to the file) are not
// read: the answer is the file's last events as they were when it was
// opened.
Status OpenAtTail(const std::string& path, int limit, std::unique_ptr<EventFileReader>* reader,
                  size_t* found) {
  int64_t tail_offset = -1;
  {
    auto tail = TailReader::Open(path);
    if (!tail) return Fail(Wrap("open file", tail.error()));
    if (auto s = (*tail)->FindTail(static_cast<size_t>(limit), &tail_offset, found); !s) {
      return Fail(Wrap("read file", s.error()));
    }
  }
  if (*found == 0) return Ok();
  auto opened = EventFileReader::Open(path);
  if (!opened) return Fail(Wrap("open file", opened.error()));
  if (auto s = (*opened)->Seek(tail_offset); !s) return Fail(Wrap("read file", s.error()));
  *reader = std::move(*opened);
  return Ok();
}

}  // namespace

Status ForEachLastEvent(const std::string& path, int limit,
                        const std::function<bool(const Event&)>& fn) {
  if (limit <= 0) return ForEachEvent(path, fn);
  std::unique_ptr<EventFileReader> reader;
  size_t found = 0;
  if (Status s = OpenAtTail(path, limit, &reader, &found); !s || found == 0) return s;
  Event event;
  for (; found > 0; --found) {
    auto more = reader->Next(&event);
    if (!more) return Fail(Wrap("read file", more.error()));
    if (!*more || !fn(event)) break;
  }
  return Ok();
}

Status ForEachLastView(const std::string& path, int limit,
                       const std::function<bool(const EventLineView&)>& fn) {
  std::unique_ptr<EventFileReader> reader;
  size_t found = std::numeric_limits<size_t>::max();
  if (limit > 0) {
    if (Status s = OpenAtTail(path, limit, &reader, &found); !s || found == 0) return s;
  } else {
    auto opened = EventFileReader::Open(path);
    if (!opened) return Fail(Wrap("open file", opened.error()));
    reader = std::move(*opened);
  }
  EventLineView view;
  for (; found > 0; --found) {
    auto more = reader->NextView(&view);
    if (!more) return Fail(Wrap("read file", more.error()));
    if (!*more || !fn(view)) break;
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

namespace {

// Opens `path` at the first line that starts at byte `begin` or later;
// null when there is none.
Result<std::unique_ptr<EventFileReader>> OpenAtLine(const std::string& path, int64_t begin) {
  auto opened = EventFileReader::Open(path);
  if (!opened) return Fail(Wrap("open file", opened.error()));
  auto found = (*opened)->SeekToLineAtOrAfter(begin);
  if (!found) return Fail(Wrap("read file", found.error()));
  if (!*found) return std::unique_ptr<EventFileReader>();
  return opened;
}

// `pass` (reader, end) run over the lines that start in [begin, end).
using RangePass = std::function<Result<int64_t>(EventFileReader&, int64_t end)>;

Result<int64_t> RunPass(const std::string& path, int64_t begin, int64_t end, int64_t none, const RangePass& pass) {
  auto reader = OpenAtLine(path, begin);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) return none;
  auto result = pass(**reader, end);
  if (!result) return Fail(Wrap("read file", result.error()));
  return result;
}

// `pass` over the lines that start before `end`, as two halves on two
// threads when the first `size` bytes are many (checking lines costs more
// than reading them): the first half up to size / 2, the second from there
// to `end`; each line belongs to the half it starts in. `join` combines the
// halves' results; `none` is the result of a range without lines.
Result<int64_t> RunSplitPass(const std::string& path, int64_t size, int64_t end, int64_t none,
                             const RangePass& pass, const std::function<int64_t(int64_t, int64_t)>& join) {
  if (size >= kSplitCountBytes) {
    const int64_t middle = size / 2;
    // Stays a failure unless the worker finishes its part.
    Result<int64_t> second = Fail("read file: count ended early");
    try {
      std::jthread worker([&] {
        RunGuarded("event count", [&] { second = RunPass(path, middle, end, none, pass); });
      });
      Result<int64_t> first = RunPass(path, 0, middle, none, pass);
      worker.join();
      if (!first) return first;
      if (!second) return second;
      return join(*first, *second);
    } catch (const std::system_error&) {
      // No thread to be had: the whole range on this one.
    }
  }
  return RunPass(path, 0, end, none, pass);
}

constexpr int64_t kToTheEnd = std::numeric_limits<int64_t>::max();

}  // namespace

Result<int64_t> CountJSONLLinesBetween(const std::string& path, int64_t begin, int64_t end) {
  return RunPass(path, begin, end, 0,
                 [](EventFileReader& reader, int64_t until) { return reader.CountValidLinesBefore(until); });
}

Result<int64_t> CountJSONLLines(const std::string& path) {
  {
    auto opened = EventFileReader::Open(path);
    if (!opened) {
      if (IsNotFound(opened.error())) return 0;
      return Fail(Wrap("open file", opened.error()));
    }
  }
  Result<platform::FileInfo> info = platform::Stat(path);
  // Lines appended meanwhile fall to the second half.
  return RunSplitPass(
      path, info ? info->size : 0, kToTheEnd, 0,
      [](EventFileReader& reader, int64_t until) { return reader.CountValidLinesBefore(until); },
      [](int64_t a, int64_t b) { return a + b; });
}

Result<int64_t> LargestIDBefore(const std::string& path, int64_t end, int64_t floor) {
  return RunSplitPass(
      path, end, end, floor,
      [floor](EventFileReader& reader, int64_t until) { return reader.LargestIDBefore(until, floor); },
      [](int64_t a, int64_t b) { return std::max(a, b); });
}

}  // namespace linetally::storage
