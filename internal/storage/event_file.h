// Readers of whole event files (JSON lines). They take no lock and read
// through their own handle, so they may read the file the store is appending
// to; a line caught half written does not decode and is skipped.
//
// Line rules: lines end at a line feed, one carriage return before it is
// dropped, and a last line without a line feed is read too. A line that does
// not decode into an Event is skipped, and so is a line longer than
// kMaxLineBytes (with its line ending); reading goes on to the end of the file
// and memory stays bounded while such a line is skipped.
//
// An EventFileReader is used by one thread at a time; the free functions are
// thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_FILE_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/platform.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"

namespace linetally::storage {

class EventDecoder;

class EventFileReader {
 public:
  // Opens `path` read-only. The error is the open failure itself (unwrapped),
  // so IsNotFound() tells a missing file.
  static Result<std::unique_ptr<EventFileReader>> Open(const std::string& path);

  ~EventFileReader();
  EventFileReader(const EventFileReader&) = delete;
  EventFileReader& operator=(const EventFileReader&) = delete;

  // Decodes the next event into *event: true when one was read, false at the
  // end of the file. A read failure is returned unwrapped.
  Result<bool> Next(Event* event);

  // Like Next, but only checks that the next line decodes into an Event,
  // without building it: true with *line (its bytes, valid until the next
  // call), *offset (where it starts in the file) and *id set; false at the
  // end of the file. Finds exactly the lines Next would return.
  Result<bool> NextValidLine(std::string_view* line, int64_t* offset, int64_t* id);

  // Like Next, but the event is viewed as the store's encoder writes it
  // (ViewLine): in place when the line is in the store's own form, else
  // decoded and encoded again. The view is valid until the next call.
  Result<bool> NextView(EventLineView* view);

  // The next line whether it decodes or not (lines too long are still
  // skipped), for callers that check lines their own way: true with *line
  // (valid until the next call) and *offset set; false at the end of the
  // file. The line is followed in memory by at least the parser's padding.
  Result<bool> NextLine(std::string_view* line, int64_t* offset);

  // Continues reading at byte `offset` of the file.
  Status Seek(int64_t offset);

  // Continues reading at the first line that starts at byte `offset` or
  // later (a line starts at byte 0 or right after a line feed). Returns
  // false when no line starts there.
  Result<bool> SeekToLineAtOrAfter(int64_t offset);

  // Counts the decodable lines from the current position, which must be the
  // start of a line, up to the first line that starts at byte `end` or later.
  Result<int64_t> CountValidLinesBefore(int64_t end);

  // The largest id of the decodable lines from the current position (the
  // start of a line) up to the first line that starts at byte `end` or
  // later, when it is above `floor`; else `floor`. A line that cannot hold
  // an id above `floor` is passed over unchecked: one whose only member
  // named like "id" is its first, {"id":N with N <= floor, or one without
  // such a member while `floor` is not below 0.
  Result<int64_t> LargestIDBefore(int64_t end, int64_t floor);

 private:
  EventFileReader(platform::File file, std::string path);

  // Moves the unread bytes to the front and reads more after them.
  Status fill();
  // Readable bytes from `p` to the end of the buffer, padding included.
  size_t capacityFrom(const char* p) const;

  platform::File file_;
  std::string path_;             // for error texts
  std::unique_ptr<char[]> buf_;  // block plus the parser's padding
  size_t capacity_ = 0;          // usable bytes of buf_, padding excluded
  int64_t buf_offset_ = 0;       // file offset of buf_[0]
  size_t start_ = 0;             // first unread byte
  size_t end_ = 0;               // one past the last byte read
  size_t scanned_ = 0;           // bytes from start_ already searched for '\n'
  bool eof_ = false;
  bool skipping_long_line_ = false;
  std::unique_ptr<EventDecoder> decoder_;
  Event event_;          // NextView's decoded event
  std::string encoded_;  // NextView's line encoded again
};

// Calls `fn` for each event of the file at `path`, in file order, until `fn`
// returns false. Errors: "open file: <cause>", "read file: <cause>".
Status ForEachEvent(const std::string& path, const std::function<bool(const Event&)>& fn);

// Calls `fn` for the file's events in file order, until `fn` returns false:
// every event when `limit` is 0 or less, else only the last `limit` (found by
// reading back from the file's end, so that the cost follows `limit`, not
// the file's size, and memory does not grow with either).
// Errors: "open file: <cause>" (IsNotFound() tells a missing file), "read file: <cause>".
Status ForEachLastEvent(const std::string& path, int limit,
                        const std::function<bool(const Event&)>& fn);

// ForEachLastEvent with the events viewed as EventFileReader::NextView
// views them (each view valid during its call).
Status ForEachLastView(const std::string& path, int limit,
                       const std::function<bool(const EventLineView&)>& fn);

// The file's events in file order; only the last `limit` when `limit` is above
// 0 (memory then stays proportional to `limit`). Errors: "open file: <cause>"
// (IsNotFound() tells a missing file), "read file: <cause>".
Result<std::vector<Event>> LoadJSONL(const std::string& path, int limit);

// The number of lines of the file that decode into an Event; 0 without an
// error when the file does not exist. Errors: "open file: <cause>", "read file: <cause>".
// A large file is counted as two halves on two threads.
Result<int64_t> CountJSONLLines(const std::string& path);

// EventFileReader::LargestIDBefore over the lines of the file that start
// before byte `end`; a large range is read as two halves on two threads.
// Errors: "open file: <cause>", "read file: <cause>".
Result<int64_t> LargestIDBefore(const std::string& path, int64_t end, int64_t floor);

// The number of decodable lines of the file that start at byte `begin` or
// later and before byte `end`. Counts of adjacent ranges add up to the count
// of the whole file, whatever bytes the range bounds fall on. Errors as
// CountJSONLLines, except that a missing file is an error.
Result<int64_t> CountJSONLLinesBetween(const std::string& path, int64_t begin, int64_t end);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_FILE_H_
