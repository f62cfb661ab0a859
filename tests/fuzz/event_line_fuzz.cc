// Fuzz target: one line of an event file, as the store's readers see it.
//
// The input is the line itself (cut at its first line feed, as a reader
// splits a file). Checked on every line:
//  - the line checks (ParseEventLine, CheckEventLine) do not depend on the
//    bytes after the line;
//  - they agree with the full decoder: a line CheckEventLine accepts
//    decodes, to an event with the same id, and a line ParseEventLine
//    accepts is exactly what the encoder writes for the decoded event, with
//    the same members in its view;
//  - EventDecoder::Check, EventDecoder::Decode and DecodeEvent agree;
//  - decode -> encode -> decode is stable: a decoded event encodes to a line
//    that decodes to the same event and encodes to the same bytes again;
//    ParseEventLine accepts that line whenever its data values are texts,
//    and its view (or ViewEvent's) matches the event.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"

namespace {

using linetally::storage::DecodeEvent;
using linetally::storage::Event;
using linetally::storage::EventDecoder;
using linetally::storage::AppendStringText;
using linetally::storage::CheckEventLine;
using linetally::storage::EventLineView;
using linetally::storage::ParseEventLine;

[[noreturn]] void fault(const char* what, std::string_view line) {
  std::fprintf(stderr, "event line fault: %s\nline (%zu bytes): %.*s\n", what, line.size(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

// `line` copied into a buffer followed by kPadding bytes of `fill`.
std::vector<char> padded(std::string_view line, char fill) {
  std::vector<char> buf(line.size() + EventDecoder::kPadding, fill);
  if (!line.empty()) std::memcpy(buf.data(), line.data(), line.size());
  return buf;
}

// True when `view` shows the members of `event`.
bool viewMatches(const EventLineView& view, const Event& event) {
  auto text = [](std::string_view contents) {
    std::string out;
    AppendStringText(&out, contents);
    return out;
  };
  std::string data;
  if (!event.Data.empty()) linetally::storage::AppendEventDataJSON(&data, event.Data);
  return view.ID == event.ID && std::to_string(event.ID) == view.id_text &&
         view.Timestamp == linetally::FormatRFC3339Nano(event.Timestamp) &&
         text(view.DeviceIP) == event.DeviceIP && text(view.Command) == event.Command &&
         view.Success == event.Success && view.Data == data && text(view.Error) == event.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, input.find('\n'));

  // Two paddings that a careless scanner would read as part of the line:
  // quotes and closing braces, and backslashes.
  std::vector<char> quotes = padded(line, '"');
  std::vector<char> slashes = padded(line, '\\');
  std::string_view in_quotes(quotes.data(), line.size());
  std::string_view in_slashes(slashes.data(), line.size());
  std::memset(quotes.data() + line.size(), '}', EventDecoder::kPadding / 2);

  // The line checks read the line alone: no padding is promised to them.
  EventLineView exact;
  const bool in_place = ParseEventLine(in_quotes, &exact);
  EventLineView exact_again;
  if (in_place != ParseEventLine(in_slashes, &exact_again))
    fault("ParseEventLine depends on the bytes after the line", line);
  int64_t quick_id = 0;
  const bool quick = CheckEventLine(in_quotes, &quick_id);
  int64_t quick_id_again = 0;
  if (quick != CheckEventLine(in_slashes, &quick_id_again))
    fault("CheckEventLine depends on the bytes after the line", line);
  if (quick && quick_id != quick_id_again)
    fault("CheckEventLine's id depends on the bytes after the line", line);
  if (in_place && !quick) fault("CheckEventLine refuses a line ParseEventLine accepts", line);

  static EventDecoder* decoder = new EventDecoder();  // reused, as a reader reuses it
  int64_t check_id = 0;
  bool checked = decoder->Check(in_slashes, slashes.size(), &check_id);
  Event event;
  bool decoded = decoder->Decode(in_quotes, quotes.size(), &event);
  std::optional<Event> copied = DecodeEvent(line);

  if (checked != decoded) fault("Check and Decode disagree", line);
  if (decoded != copied.has_value()) fault("Decode and DecodeEvent disagree", line);
  if (decoded && !(event == *copied)) fault("Decode and DecodeEvent give different events", line);
  if (decoded && check_id != event.ID) fault("Check reports another id than Decode", line);

  if (quick) {
    if (!decoded) fault("CheckEventLine accepts a line the decoder refuses", line);
    if (quick_id != event.ID) fault("CheckEventLine reports another id than the decoder", line);
  }
  if (!decoded) return 0;

  std::string encoded;
  linetally::storage::AppendEventJSON(&encoded, event);
  std::optional<Event> again = DecodeEvent(encoded);
  if (!again) fault("an encoded event does not decode", encoded);
  if (!(*again == event)) fault("decode -> encode -> decode changes the event", encoded);
  std::string encoded_again;
  linetally::storage::AppendEventJSON(&encoded_again, *again);
  if (encoded_again != encoded) fault("encoding a decoded line is not stable", encoded);

  if (in_place) {
    if (encoded != line) fault("ParseEventLine accepts a line the encoder writes otherwise", line);
    if (!viewMatches(exact, event)) fault("the view of a line differs from its event", line);
  }
  bool all_text = true;
  for (const auto& [key, value] : event.Data) all_text = all_text && value.is_text();
  EventLineView encoded_view;
  if (all_text && !ParseEventLine(encoded, &encoded_view))
    fault("ParseEventLine refuses an encoded event", encoded);
  std::string scratch;
  EventLineView viewed;
  linetally::storage::ViewEvent(event, &scratch, &viewed);
  if (scratch != encoded || !viewMatches(viewed, event))
    fault("ViewEvent's view differs from its event", encoded);
  return 0;
}
