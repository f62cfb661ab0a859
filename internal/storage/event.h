// Event is one recorded command result or poll error, and this file holds its
// one JSON form: the line of an event file. The same encoder feeds the event
// file, the ring, the live stream and the downloads, so the bytes agree
// everywhere.
//
// Line format: {"id":..,"timestamp":"..","device_ip":"..","command":"..",
// "success":..,"data":{..},"error":".."} in that order, compact; "data" is left
// out when empty and "error" when empty. Data keys are in ascending byte order.
//
// Events are plain values; the functions here are thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace linetally::storage {

// One value of an event's data map. The collector only ever stores texts;
// an event file written by something else may hold any JSON value, which is
// kept as compact JSON (object keys sorted, strings escaped by the project's
// rules) so that it is written back as the same value.
class DataValue {
 public:
  DataValue() = default;
  // A text value. Implicit so that `data["mean_weight"] = "501.2"` reads well.
  DataValue(std::string text) : text_(std::move(text)) {}
  DataValue(const char* text) : text_(text) {}
  DataValue(std::string_view text) : text_(text) {}

  // A value that is not a text: `json` must be one compact JSON value
  // (number, true, false, null, object or array).
  static DataValue FromJson(std::string json);

  bool is_text() const { return !is_json_; }
  // The text of a text value.
  const std::string& text() const { return text_; }
  // The compact JSON of a non-text value.
  const std::string& json() const { return text_; }

  bool operator==(const DataValue&) const = default;

 private:
  std::string text_;
  bool is_json_ = false;
};

// Field name -> value, keys in ascending byte order.
using EventData = std::map<std::string, DataValue, std::less<>>;

struct Event {
  int64_t ID = 0;
  Time Timestamp;
  std::string DeviceIP;
  std::string Command;
  bool Success = false;
  EventData Data;
  std::string Error;

  bool operator==(const Event&) const = default;
};

// Writes `event` as one JSON object through `writer`, in either style.
// Compact style gives exactly the event file line.
void WriteEvent(JsonWriter& writer, const Event& event);

// Appends the event file line for `event` (compact, no line feed).
void AppendEventJSON(std::string* out, const Event& event);
// The same with `id` written in place of event.ID (the store numbers events
// without copying them).
void AppendEventJSON(std::string* out, const Event& event, int64_t id);

// Writes `data` alone as a JSON object (keys ascending); compact style gives
// the download's data column.
void WriteEventData(JsonWriter& writer, const EventData& data);
void AppendEventDataJSON(std::string* out, const EventData& data);

// Decodes one line (without its line ending). Nothing when the line is not an
// event: empty, broken JSON, a member of the wrong type, or a "timestamp" that
// is not RFC 3339. Members are matched by exact name, else without regard to
// case; unknown members are ignored; null leaves the zero value; the last of
// duplicate members wins. The timestamp keeps its zone offset.
// Copies the line into a padded buffer; readers of whole files use
// EventFileReader, which avoids that copy.
std::optional<Event> DecodeEvent(std::string_view line);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_H_
