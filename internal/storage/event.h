// Event is one recorded command result or poll error, and this file holds its
// one JSON form: the line of an event file, described once by the member
// list kEventMembers, and its encoder. The same encoder feeds the event file,
// the ring, the live stream and the downloads, so the bytes agree
// everywhere; the readers of lines (event_line.h) and the downloads' indented
// element follow the same list.
//
// Line format: {"id":..,"timestamp":"..","device_ip":"..","command":"..",
// "success":..,"data":{..},"error":".."} in that order, compact; "data" is left
// out when empty and "error" when empty. Data keys are in ascending byte order.
//
// Decoding a line of any form is event_decoder.h's.
//
// Events are plain values; the functions here are thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The members of an event line, in their order.
enum class EventMember { kID, kTimestamp, kDeviceIP, kCommand, kSuccess, kData, kError };

struct EventMemberSpec {
  EventMember member;
  std::string_view key;
  bool left_out_when_empty;
};

inline constexpr std::array<EventMemberSpec, 7> kEventMembers = {{
    {EventMember::kID, "id", false},
    {EventMember::kTimestamp, "timestamp", false},
    {EventMember::kDeviceIP, "device_ip", false},
    {EventMember::kCommand, "command", false},
    {EventMember::kSuccess, "success", false},
    {EventMember::kData, "data", true},
    {EventMember::kError, "error", true},
}};
// The first member opens every line.
static_assert(!kEventMembers[0].left_out_when_empty);

// Calls fn(std::integral_constant<size_t, I>{}) for each index I of
// kEventMembers in order, so that each call knows its member when compiling.
template <typename Fn>
constexpr void ForEachEventMember(Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<kEventMembers.size()>{});
}

// A text fixed when compiling.
template <size_t N>
struct FixedText {
  char chars[N];
  constexpr std::string_view view() const { return std::string_view(chars, N); }
};

// The bytes that come before member I's value in a line: `lead`, the key,
// `tail` (for instance ",\"" + "timestamp" + "\":").
template <size_t I, size_t LeadN, size_t TailN>
constexpr auto MemberPrefix(const char (&lead)[LeadN], const char (&tail)[TailN]) {
  constexpr std::string_view kMemberKey = kEventMembers[I].key;
  FixedText<LeadN - 1 + kMemberKey.size() + TailN - 1> text{};
  size_t n = 0;
  for (size_t i = 0; i + 1 < LeadN; ++i) text.chars[n++] = lead[i];
  for (char c : kMemberKey) text.chars[n++] = c;
  for (size_t i = 0; i + 1 < TailN; ++i) text.chars[n++] = tail[i];
  return text;
}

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

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_H_
