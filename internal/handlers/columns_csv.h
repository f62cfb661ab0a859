// The "columns" download: a session's events as a spreadsheet-ready CSV
// table with one column per field of the device type, in the order of the
// type's command tables (lomadata::DeviceType::ExportColumns), beside the
// fixed download formats (which keep every reading in one JSON cell).
//
//   UTF-8 byte order mark, then the header record:
//   id,local_time,utc_offset,utc_time,device_ip,device_type,command,success,
//   error,<command>.<field>...,other_data
//
// One record per event; an event fills the columns of its own command.
// Times are "2026-06-24 20:57:20.123" (milliseconds; the local time of this
// computer at that moment, with its offset "+02:00" in the next column, and
// UTC). Integer and real fields that hold a number are written as plain
// numbers, everything else as text; the data of a command without a field
// table (CW3 "pack_weights", IQ4 "contaminants") goes into "other_data" as
// compact JSON. Records end with CR LF. Quoting as in csv_writer.h.
//
// Cells are written so that a spreadsheet never runs them: a text cell that
// starts like a formula ('=', '+', '-', '@', tab, carriage return) gets a
// leading apostrophe unless it is a number, and control characters (a NUL
// from a device, an escape sequence) are written as their JSON escapes
// ("\u0000"), never raw.
//
// A ColumnsCsv is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_COLUMNS_CSV_H_
#define LINETALLY_INTERNAL_HANDLERS_COLUMNS_CSV_H_

#include <climits>
#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {

// The byte order mark that opens the download, so that spreadsheet
// programs read it as UTF-8.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class ColumnsCsv {
 public:
  // `type` is the session's device-type code: its type's tables
  // (lomadata::DeviceTypeFor) give the columns, and the code itself is
  // written in each record's "device_type".
  explicit ColumnsCsv(std::string type);

  // The header record (without the byte order mark).
  void AppendHeader(std::string* out) const;
  // One event's record.
  void AppendRecord(std::string* out, const storage::EventLineView& event);

  // The number of field columns.
  size_t field_columns() const { return columns_.size(); }

 private:
  struct Column {
    std::string header;  // "<command>.<field>"
    bool numeric = false;
  };
  // The local zone offset at `seconds`; remembered per quarter hour, since
  // the system call behind it is slow next to writing a record.
  int32_t localOffset(int64_t seconds);
  // The date part of the last day written, which rarely changes.
  struct DayText {
    int64_t day = INT64_MIN;
    std::string text;
  };
  // As AppendSpreadsheetTime, with the date taken from `cache`.
  void appendTime(std::string* out, const Time& t, int32_t offset_seconds, DayText* cache);
  // The columns up to "error", with the separator after it.
  void appendFixed(std::string* out, std::string_view id, const Time& timestamp, std::string_view device_ip,
                   std::string_view command, bool success, std::string_view error);
  // The field cells (from cells_) and "other_data" (from other_), then CR LF.
  // `plain`: the cells come from plain data (EventLineView::PlainData).
  // Cells outside [begin, end) are empty. Leaves cells_ all empty again.
  void appendCells(std::string* out, bool plain, size_t begin, size_t end);

  std::string type_;
  std::vector<Column> columns_;
  // One command's columns: [begin, end), and its fields with their column
  // indexes sorted by field name (the order of an event's data), so that
  // one walk matches the two.
  struct CommandColumns {
    size_t begin = 0, end = 0;
    std::vector<std::pair<std::string, size_t>> fields;
  };
  std::map<std::string, CommandColumns, std::less<>> index_;
  std::string commas_;  // one comma per field column, for the runs of empty cells
  std::vector<std::string_view> cells_;  // one record's field cells, by column
  std::vector<std::string> cell_texts_;   // room for cells whose texts hold escapes
  std::string texts_[3];                  // the same for address, command and error
  std::string other_;
  DayText local_day_, utc_day_;
  int64_t offset_bucket_ = INT64_MIN;
  int32_t offset_ = 0;
};

// A download name that says what the file holds:
// "tessaline-cw3-192.168.1.50-2026-06-24-1930-columns.csv" (device type,
// address with ':' made '-', session start in local time).
std::string ColumnsFileName(std::string_view type, std::string_view ip, const Time& started);

// Appends a text cell as described above: control characters as escapes,
// an apostrophe before a text that starts like a formula, quotes as
// csv_writer.h needs them.
void AppendSpreadsheetText(std::string* out, std::string_view text);

// "2026-06-24 20:57:20.123" for `t` shifted by `offset_seconds`.
void AppendSpreadsheetTime(std::string* out, const Time& t, int32_t offset_seconds);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_COLUMNS_CSV_H_
