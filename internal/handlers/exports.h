// The downloads: an event file re-written as a JSON array (indented, one
// member per line), as a CSV table, or in any other format, sent as an
// attachment. One loop (WriteDownload) streams every format: it reads the
// file's events as views of the store's lines (storage::EventLineView) and
// hands each to the format's encoder, so memory stays bounded whatever the
// file's size. Lines that do not decode (and lines over 1 MiB) are skipped;
// a read failure ends the download early with what was read, closed
// properly.
//
// Thread-safe: downloads of any file may be asked for at once; they take
// their turns with the other session reads (session_read.h: 503 "too many
// downloads at once, try again later" after a minute's wait, a stalled
// client gives its turn away). An encoder is used by one download.

#ifndef LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_
#define LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/handlers/http.h"
#include "internal/storage/event_line.h"

namespace linetally::storage {
class EventFileReader;
}

namespace linetally::handlers {

// What a download format writes: its opening, each event, its closing.
class DownloadEncoder {
 public:
  virtual ~DownloadEncoder() = default;
  virtual void Open(std::string* out) = 0;
  virtual void Append(std::string* out, const storage::EventLineView& event) = 0;
  virtual void Close(std::string* out) = 0;
};

// Writes the event file at `path` through `encoder` as the attachment
// `file_name` of `content_type`; 404 "no data to export" when the file
// cannot be opened.
void WriteDownload(ResponseWriter& w, const std::string& path, std::string_view content_type,
                   std::string_view file_name, DownloadEncoder& encoder);

// Makes a download's file from an open event file: writes it at `file`
// (in a temporary folder of its own, `folder`, which also takes any other
// temporary file it needs).
using MakeDownloadFile = std::function<Status(storage::EventFileReader& events,
                                              const std::string& folder, const std::string& file)>;

// A download that is made into a file before it is sent, for a format that
// is not written front to back (a zip archive): with the download's turn
// held, the event file at `path` is opened (404 "no data to export" when it
// cannot be), `make` writes the file (a failure answers 500 with
// "could not make the download: " and the reason), then the file is sent
// with its length, as the other downloads are, and removed.
void WriteMadeDownload(ResponseWriter& w, const std::string& path, std::string_view content_type,
                       std::string_view file_name, const MakeDownloadFile& make);

// The JSON and the CSV download of the event file at `path`, named `name`.
void ExportJSON(ResponseWriter& w, const std::string& path, std::string_view name);
void ExportCSV(ResponseWriter& w, const std::string& path, std::string_view name);

// The CSV header record and one event's record, each with its line feed.
// `scratch` is room for texts that hold escapes.
inline constexpr std::string_view kCsvHeader = "id,timestamp,device_ip,command,success,data,error\n";
void AppendCsvRecord(std::string* out, const storage::EventLineView& event, std::string* scratch);

// One event as an element of the JSON download: the indented object, with
// its members one level deeper than the array's brackets.
void AppendJsonExportElement(std::string* out, const storage::EventLineView& event);

// "attachment; filename=\"<name>\"" with the name quoted.
std::string ContentDisposition(std::string_view name);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_EXPORTS_H_
