// EventLineParts splits an event file line that is in the store's own
// compact form, {"id":..,"timestamp":"..","device_ip":"..","command":"..",
// "success":..,"data":{..},"error":".."}, into views of its members, so that
// the downloads can copy them instead of decoding and re-encoding the event.
//
// Only lines that are byte for byte what the store would write for the
// event they hold are accepted: members in order and none else, data keys
// strictly ascending with text values, a non-empty error, a timestamp in
// the form the store writes, and strings of plain printable ASCII without
// escapes or the characters < > & (which the store writes escaped). Every
// other line is left to the full decoder. Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_EVENT_LINE_H_
#define LINETALLY_INTERNAL_HANDLERS_EVENT_LINE_H_

#include <string>
#include <string_view>

namespace linetally::handlers {

struct EventLineParts {
  std::string_view id;         // decimal digits, maybe with '-'
  std::string_view timestamp;  // RFC 3339 with the fraction as stored
  std::string_view device_ip;  // the text itself (no escapes)
  std::string_view command;
  bool success = false;
  std::string_view data;   // the whole "{...}" object; empty when absent
  std::string_view error;  // empty when absent
};

// True when `line` is in the store's own form; *parts then views into it.
bool SplitEventLine(std::string_view line, EventLineParts* parts);

// The CSV record of the event, with its line feed.
void AppendCsvRecord(std::string* out, const EventLineParts& parts);
// The event as an element of the JSON download (see AppendJsonExportElement).
void AppendJsonExportElement(std::string* out, const EventLineParts& parts);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_EVENT_LINE_H_
