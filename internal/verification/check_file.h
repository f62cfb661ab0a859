// The record file of a session's checks: one JSON line per CheckRecord,
// "checks-<session id>.jsonl" beside the session's event file, only ever
// appended to. Each line names the SHA-256 of the line before it ("prev";
// the first names ChainStart of the session), so a line edited or removed
// after it was written breaks the chain at the line after it; reading
// reports the first break as "record changed after it was written: line N"
// (N counts the file's lines from 1). The last line is sealed only by the
// one after it.
//
// A program stopped in the middle of a write leaves half a line at the end,
// as in the event files: reading skips a line that does not decode (and
// counts it), and the next append starts on a line of its own. A half line
// is not a break: the record after it names the last whole record.
//
// Free functions; they take no lock. One writer per file at a time (the
// CheckBook); readers may read while it appends.

#ifndef LINETALLY_INTERNAL_VERIFICATION_CHECK_FILE_H_
#define LINETALLY_INTERNAL_VERIFICATION_CHECK_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/verification/check_record.h"

namespace linetally::verification {

// A longer line is no record of ours (a full check with a 500-character
// note is under 4 KiB); it is skipped without being held whole.
inline constexpr size_t kMaxRecordLineBytes = 64 * 1024;
// Records held per session: hourly checks for more than ten years, while a
// file grown by hand cannot make a reader hold more.
inline constexpr size_t kMaxRecords = 100000;
// The largest record file read: far above kMaxRecords full checks' worth of
// ordinary lines, so that only a file grown by something else is refused.
inline constexpr size_t kMaxRecordFileBytes = 256u << 20;
// File mode of a record file, as the event files.
inline constexpr unsigned kCheckFileMode = 0600;

// Whether the chain holds, and where it first broke.
struct Integrity {
  int64_t records = 0;        // lines that decode as records
  int64_t broken_line = 0;    // first line whose record was changed; 0: intact
  int64_t skipped_lines = 0;  // lines that do not decode (a crash's half line)
  bool truncated = false;     // more than kMaxRecords records: the rest not read

  bool intact() const { return broken_line == 0; }
  // "chain intact, N records" or "record changed after it was written: line N".
  std::string Text() const;
};

struct CheckLog {
  std::vector<CheckRecord> records;  // in file order
  Integrity integrity;
  std::string last_hash;       // what the next record names as "prev"
  bool ends_mid_line = false;  // the file's last line has no line feed
};

// The record file that belongs beside the event file at `event_file_path`.
std::string CheckFilePath(std::string_view event_file_path);

// Reads the record file of session `session_id`. A missing file is an empty,
// intact record. Errors: "read check record: <cause>".
Result<CheckLog> ReadCheckLog(const std::string& path, std::string_view session_id);

// The same over the file's bytes.
CheckLog ParseCheckLog(std::string_view bytes, std::string_view session_id);

// Appends `line` and a line feed (a line feed first when `ends_mid_line`),
// then puts the file's data on disk. Errors: "write check record: <cause>".
Status AppendCheckLine(const std::string& path, std::string_view line, bool ends_mid_line);

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_CHECK_FILE_H_
