// EventDecoder turns one event file line into an Event, or only checks that
// it would (for counting). It keeps one JSON parser, reused line after line.
//
// The line must be followed in memory by at least kPadding readable bytes
// (their content does not matter), so that a line inside a read block is
// parsed where it lies, without a copy.
//
// Not thread-safe: one decoder per reader.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/storage/event.h"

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

// Writes `json`, one compact JSON value, through `writer`: containers are
// walked so that the writer's style (indentation) applies to them too.
void WriteJsonValue(JsonWriter& writer, std::string_view json);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_DECODER_H_
