// EventLineView is an event file line in the store's own form, seen in place:
// views of its members, so that readers (downloads, charts, reports, the
// events answer) copy what they need instead of decoding the event and
// encoding it again.
//
// A line is in the store's own form when it is byte for byte what the
// store's encoder (AppendEventJSON) writes for the event it holds: members
// in their fixed order, "data" keys strictly ascending, strings escaped by
// the project's rules and nothing else, the timestamp as AppendRFC3339Nano
// writes it. ParseEventLine accepts such lines whose data values are texts,
// numbers without an exponent (up to 15 digits on each side of the point),
// true, false or null; any other line goes to the full decoder
// (event_decoder.h, whose ViewLine then views the decoded event as the
// encoder writes it).
//
// Strings are seen as the line holds them: the bytes between the quotes,
// escapes included (AppendStringText gives their text). A view is valid as
// long as the bytes it views. Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_LINE_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_LINE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/storage/event.h"

namespace linetally::storage {

// The longest line, line ending included, that readers of event files read:
// 1 MiB.
inline constexpr size_t kMaxLineBytes = 1 << 20;

struct EventLineView {
  std::string_view line;  // the whole line, without its line ending
  int64_t ID = 0;
  std::string_view id_text;    // the id's decimal digits, '-' first when negative
  std::string_view Timestamp;  // RFC 3339 as AppendRFC3339Nano writes it
  std::string_view DeviceIP;   // string contents, escapes included
  std::string_view Command;
  bool Success = false;
  std::string_view Data;   // the compact "{...}" object; empty when the event has none
  std::string_view Error;  // string contents; empty when the event has none
  // Every data value is a text and no data string holds an escape: each
  // quote of Data opens or closes a key or a value.
  bool plain_data = false;
};

// True when `line` is in the store's own form (see above); *view then sees
// it. Reads no byte outside `line`.
bool ParseEventLine(std::string_view line, EventLineView* view);

// The same check with data keys in any order (duplicates too), which every
// decoder still reads: true for a line that decodes, *id then gets its id;
// false leaves the line to the full decoder. For counting, where the order
// does not matter.
bool CheckEventLine(std::string_view line, int64_t* id);

// The compact JSON of one member's value as the viewed line holds it (a
// string with its quotes); empty when the line leaves the member out.
inline std::string_view MemberJson(const EventLineView& view, EventMember member) {
  // String contents are viewed inside the line, between their quotes.
  auto quoted = [](std::string_view contents) {
    return std::string_view(contents.data() - 1, contents.size() + 2);
  };
  switch (member) {
    case EventMember::kID:
      return view.id_text;
    case EventMember::kTimestamp:
      return quoted(view.Timestamp);
    case EventMember::kDeviceIP:
      return quoted(view.DeviceIP);
    case EventMember::kCommand:
      return quoted(view.Command);
    case EventMember::kSuccess:
      return view.Success ? "true" : "false";
    case EventMember::kData:
      return view.Data;
    case EventMember::kError:
      return view.Error.empty() ? std::string_view() : quoted(view.Error);
  }
  return {};
}

// Encodes `event` into *line (replacing its content) and views it there.
void ViewEvent(const Event& event, std::string* line, EventLineView* view);

// Views a line that the store's encoder wrote (a ring slot, a live event):
// no check is made.
EventLineView ViewEncodedLine(std::string_view line);

// Appends the text that string contents as the store writes them stand for
// (escapes resolved).
void AppendStringText(std::string* out, std::string_view contents);

// The text of string contents: `contents` itself when it holds no escape,
// else the resolved text in *scratch.
std::string_view StringText(std::string_view contents, std::string* scratch);

// Walks the members of a view's Data, in their (ascending) order.
class DataMembers {
 public:
  explicit DataMembers(std::string_view data) : data_(data), pos_(data.empty() ? 0 : 1) {}
  // The same for a view's Data: with PlainData each string ends at its next
  // quote, which is found without looking at escapes.
  explicit DataMembers(const EventLineView& event)
      : data_(event.Data), pos_(event.Data.empty() ? 0 : 1), plain_(event.plain_data) {}

  // The next member: *key gets its string contents, *value the string
  // contents of a text (*is_text true) or the compact JSON of any other
  // value. False after the last member.
  bool Next(std::string_view* key, std::string_view* value, bool* is_text);

 private:
  std::string_view data_;
  size_t pos_;
  bool plain_ = false;
};

// The text of the data member named `key` (plain ASCII without characters
// that are escaped) when the member is a text; nothing else. The text is in
// `data` or, when it holds escapes, in *scratch.
std::optional<std::string_view> FindDataText(std::string_view data, std::string_view key, std::string* scratch);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_LINE_H_
