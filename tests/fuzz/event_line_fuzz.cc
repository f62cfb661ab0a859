// Fuzz target: one line of an event file, as the store's readers see it.
//
// The input is the line itself (cut at its first line feed, as a reader
// splits a file). Checked on every line:
//  - the quick check does not depend on the bytes after the line;
//  - the quick check and the full decoder agree: a line the quick check
//    accepts decodes, to an event with the same id and only text values;
//  - EventDecoder::Check, EventDecoder::Decode and DecodeEvent agree;
//  - decode -> encode -> decode is stable: a decoded event encodes to a line
//    that decodes to the same event and encodes to the same bytes again,
//    and the quick check either accepts that line with the event's id or
//    leaves it to the decoder.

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
#include "internal/storage/line_check.h"

namespace {

using linetally::storage::DecodeEvent;
using linetally::storage::Event;
using linetally::storage::EventDecoder;
using linetally::storage::QuickCheck;
using linetally::storage::QuickCheckEventLine;

[[noreturn]] void Fault(const char* what, std::string_view line) {
  std::fprintf(stderr, "event line fault: %s\nline (%zu bytes): %.*s\n", what, line.size(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

// `line` copied into a buffer followed by kPadding bytes of `fill`.
std::vector<char> Padded(std::string_view line, char fill) {
  std::vector<char> buf(line.size() + EventDecoder::kPadding, fill);
  if (!line.empty()) std::memcpy(buf.data(), line.data(), line.size());
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, input.find('\n'));

  // Two paddings that a careless scanner would read as part of the line:
  // quotes and closing braces, and backslashes.
  std::vector<char> quotes = Padded(line, '"');
  std::vector<char> slashes = Padded(line, '\\');
  std::string_view in_quotes(quotes.data(), line.size());
  std::string_view in_slashes(slashes.data(), line.size());
  std::memset(quotes.data() + line.size(), '}', EventDecoder::kPadding / 2);

  int64_t quick_id = 0;
  QuickCheck quick = QuickCheckEventLine(in_quotes, &quick_id);
  int64_t quick_id_again = 0;
  QuickCheck quick_again = QuickCheckEventLine(in_slashes, &quick_id_again);
  if (quick != quick_again) Fault("quick check depends on the bytes after the line", line);
  if (quick == QuickCheck::kValid && quick_id != quick_id_again) {
    Fault("quick check id depends on the bytes after the line", line);
  }

  static EventDecoder* decoder = new EventDecoder();  // reused, as a reader reuses it
  int64_t check_id = 0;
  bool checked = decoder->Check(in_slashes, slashes.size(), &check_id);
  Event event;
  bool decoded = decoder->Decode(in_quotes, quotes.size(), &event);
  std::optional<Event> copied = DecodeEvent(line);

  if (checked != decoded) Fault("Check and Decode disagree", line);
  if (decoded != copied.has_value()) Fault("Decode and DecodeEvent disagree", line);
  if (decoded && !(event == *copied)) Fault("Decode and DecodeEvent give different events", line);
  if (decoded && check_id != event.ID) Fault("Check reports another id than Decode", line);

  if (quick == QuickCheck::kValid) {
    if (!decoded) Fault("quick check accepts a line the decoder refuses", line);
    if (quick_id != event.ID) Fault("quick check reports another id than the decoder", line);
    for (const auto& [key, value] : event.Data) {
      if (!value.is_text()) Fault("quick check accepts a non-text data value", line);
    }
  }
  if (!decoded) return 0;

  std::string encoded;
  linetally::storage::AppendEventJSON(&encoded, event);
  std::optional<Event> again = DecodeEvent(encoded);
  if (!again) Fault("an encoded event does not decode", encoded);
  if (!(*again == event)) Fault("decode -> encode -> decode changes the event", encoded);
  std::string encoded_again;
  linetally::storage::AppendEventJSON(&encoded_again, *again);
  if (encoded_again != encoded) Fault("encoding a decoded line is not stable", encoded);

  std::vector<char> store_line = Padded(encoded, '"');
  int64_t store_id = 0;
  if (QuickCheckEventLine(std::string_view(store_line.data(), encoded.size()), &store_id) ==
          QuickCheck::kValid &&
      store_id != event.ID) {
    Fault("quick check misreads the id of an encoded event", encoded);
  }
  return 0;
}
