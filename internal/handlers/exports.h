// The downloads: an event file re-written as a JSON array (indented, one
// member per line) or as a CSV table, sent as an attachment. Both stream the
// file: memory stays bounded whatever the file's size. Lines that do not
// decode (and lines over 1 MiB) are skipped; a read failure ends the download
// early with what was read, closed properly.
//
// Thread-safe: downloads of any file may be asked for at once; a few run at
// a time, the others wait for their turn (503 "too many downloads at once,
// try again later" after a minute).

#ifndef LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_
#define LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_

#include <string>
#include <string_view>

#include "internal/handlers/http.h"

namespace linetally::storage {
struct Event;
}

namespace linetally::handlers {

// Writes the event file at `path` as the JSON download named `name`; 404
// "no data to export" when the file cannot be opened.
void exportJSON(ResponseWriter& w, const std::string& path, std::string_view name);
// The same as the CSV download.
void exportCSV(ResponseWriter& w, const std::string& path, std::string_view name);

// The CSV header record and one event's record, each with its line feed.
inline constexpr std::string_view kCsvHeader = "id,timestamp,device_ip,command,success,data,error\n";
void AppendCsvRecord(std::string* out, const storage::Event& event);
// The same, with `scratch` as reusable room for the data column.
void AppendCsvRecord(std::string* out, const storage::Event& event, std::string* scratch);

// One event as an element of the JSON download: the indented object, with
// its members one level deeper than the array's brackets.
void AppendJsonExportElement(std::string* out, const storage::Event& event);

// "attachment; filename=\"<name>\"" with the name quoted.
std::string ContentDisposition(std::string_view name);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_
