// EventDecoder turns one event file line of any form into an Event, or only
// checks that it would (for counting). It keeps one JSON parser, reused line
// after line. Beside it: DecodeEvent, which lends a decoder from a shared
// pool for a line held anywhere, and ViewLine, which views any line as the
// store's encoder writes its event (in place when the line already is in
// that form, event_line.h).
//
// The line must be followed in memory by at least kPadding readable bytes
// (their content does not matter), so that a line inside a read block is
// parsed where it lies, without a copy.
//
// An EventDecoder is not thread-safe: one decoder per reader. DecodeEvent
// and ViewLine are thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/storage/event.h"
#include "internal/storage/event_line.h"

namespace linetally::storage {

class EventDecoder {
 public:
  // Spare readable bytes needed after each line.
  static constexpr size_t kPadding = 64;

  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  // Decodes `line` into *out (reset first). `capacity` is the number of
  // readable bytes from line.data(); it must be at least line.size() + kPadding.
  // False when the line is not an event.
  bool Decode(std::string_view line, size_t capacity, Event* out);

  // True exactly when Decode would succeed; *id gets the event's id.
  bool Check(std::string_view line, size_t capacity, int64_t* id);

  // Decodes a line held anywhere (copies it into a padded buffer first).
  bool DecodeCopy(std::string_view line, Event* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one line (without its line ending). Nothing when the line is not an
// event: empty, broken JSON, a member of the wrong type, or a "timestamp" that
// is not RFC 3339. Members are matched by exact name, else without regard to
// case; unknown members are ignored; null leaves the zero value; the last of
// duplicate members wins. The timestamp keeps its zone offset.
// Copies the line into a padded buffer; readers of whole files use
// EventFileReader, which avoids that copy.
std::optional<Event> DecodeEvent(std::string_view line);

// Views `line` as the store's encoder writes the event it holds: in place
// when it is in the store's own form, else decoded, encoded into *scratch
// and viewed there. False when the line does not decode into an Event.
bool ViewLine(std::string_view line, std::string* scratch, EventLineView* view);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_
