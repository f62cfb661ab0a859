// The spreadsheet download: a session's events as an Excel workbook (.xlsx,
// written with libxlsxwriter) with typed cells, for spreadsheet programs in
// any locale.
//
// Sheet "Polls": one row per poll (PollRows), every command's fields side by
// side. Above the column header, the session (device type, address, start)
// and the device's limits as first read in the session (CW3 nominal, low and
// high reject, T1 and T2; IQ4 threshold). Columns: poll, local time and UTC
// time as spreadsheet date-times (milliseconds; local time is this
// computer's zone at that moment), the zone offset, success, error, then
// "<command>.<field>": integer and real fields that hold a decimal number
// are numbers, device times ("hh:mm:ss") are spreadsheet times and ISO
// dates spreadsheet dates, everything else text (a slash date may be day or
// month first, so it stays text); last the other data as compact JSON. The
// header rows and the first columns are frozen, widths fit the headers.
//
// Sheet "Summary": the session, the number of polls and failed polls, the
// first and last poll, and for the limits and the main figures their first,
// last, lowest, mean and highest value over the session.
//
// Memory stays bounded whatever the session's length: the workbook is
// written in libxlsxwriter's constant-memory mode, row by row, through
// temporary files in a given folder. A sheet holds at most
// kMaxWorkbookPollRows polls; the summary says so when rows were left out
// (the CSV downloads hold every poll).
//
// Thread-safe: each call writes its own workbook.

#ifndef LINETALLY_INTERNAL_HANDLERS_SESSION_WORKBOOK_H_
#define LINETALLY_INTERNAL_HANDLERS_SESSION_WORKBOOK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sessions/registry.h"

namespace linetally::storage {
class EventFileReader;
}

namespace linetally::handlers {

// Rows of the sheet above the polls: title, limits, blank, column header.
inline constexpr int kWorkbookHeaderRows = 4;
// Excel's rows per sheet (1048576), less the header rows.
inline constexpr int64_t kMaxWorkbookPollRows = 1048576 - kWorkbookHeaderRows;

inline constexpr std::string_view kWorkbookContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Writes the events `events` reads (from the event file at `event_path`,
// which is read a second time from its start for the limits) of session
// `record` as a workbook at `file`; temporary files go into `folder`.
// `max_rows` polls at most go on the sheet (tests give a small number).
Status WriteSessionWorkbook(storage::EventFileReader& events, const std::string& event_path,
                            const sessions::DeviceRecord& record, const std::string& folder,
                            const std::string& file, int64_t max_rows = kMaxWorkbookPollRows);

// "tessaline-cw3-192.168.1.50-2026-06-24-1930.xlsx": as the columns
// download is named, without "-columns".
std::string WorkbookFileName(const sessions::DeviceRecord& record);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SESSION_WORKBOOK_H_
