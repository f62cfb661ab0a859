// The alarm file of a session: "alarms-<session id>.jsonl" beside the
// session's event file, one JSON line per step of an alarm, only ever
// appended to:
//   {"alarm":3,"step":"started","time":"...","rule":"t1t2_over","figure":2.5,"text":"T1T2 3.1 %
//   over 2.5 %"}
//   {"alarm":3,"step":"acknowledged","time":"...","by":"Ann"}
//   {"alarm":3,"step":"ended","time":"..."}
// ("figure" is left out for a rule without one). Reading folds the steps
// back into alarms: an alarm whose start line is missing is passed over,
// a later step of the same kind replaces the earlier one.
//
// A program stopped in the middle of a write leaves half a line at the end,
// as in the event files: reading skips a line that does not decode (and
// counts it), and the next append starts on a line of its own.
//
// How large it grows: an alarm lasts at least kClearAfter after its
// condition, so a rule starts at most a few thousand alarms a day even on a
// line that flips at its limit poll after poll; reading keeps the newest
// kMaxAlarmsRead of a file, from its last kMaxAlarmFileBytesRead bytes.
//
// Free functions; they take no lock. One writer per file at a time (the
// AlarmHistory); readers may read while it appends.

#ifndef LINETALLY_INTERNAL_ALARMS_ALARM_FILE_H_
#define LINETALLY_INTERNAL_ALARMS_ALARM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/alarms/alarm_book.h"
#include "internal/base/error.h"

namespace linetally::alarms {

// A longer line is no step of ours (an alarm's text is a sentence); it is
// skipped without being held whole.
inline constexpr size_t kMaxAlarmLineBytes = 4 * 1024;
// Alarms read from one file: weeks of a troubled line, and all a report can
// usefully list; older ones are counted as left out.
inline constexpr size_t kMaxAlarmsRead = 10000;
// Bytes read from the end of one file: the steps of kMaxAlarmsRead alarms
// with room to spare, so a file grown by something else costs no more.
inline constexpr int64_t kMaxAlarmFileBytesRead = 8 << 20;
// File mode of an alarm file, as the event files (it names who acknowledged).
inline constexpr unsigned kAlarmFileMode = 0600;

enum class AlarmStep { kStarted, kAcknowledged, kEnded };

// The alarm file that belongs beside the event file at `event_file_path`.
std::string AlarmFilePath(std::string_view event_file_path);

// The line (without its line feed) that records `step` of `alarm`.
std::string AlarmStepLine(AlarmStep step, const Alarm& alarm);

struct AlarmFileContents {
  std::vector<Alarm> alarms;  // in the order they started in the file, session set to the caller's
  int64_t skipped_lines = 0;  // lines that do not decode (a crash's half line)
  int64_t left_out = 0;       // older alarms read but not kept (kMaxAlarmsRead)
  bool earlier_not_read =
      false;  // the file is longer than kMaxAlarmFileBytesRead: its start was not read
  bool ends_mid_line = false;  // the file's last line has no line feed
};

// The alarms in the bytes of session `session`'s file; `cut` tells that
// the bytes begin inside the file (their first line may be a piece).
AlarmFileContents ParseAlarmFile(std::string_view bytes, const std::string& session,
                                 bool cut = false);

// Reads the alarm file at `path` (its last kMaxAlarmFileBytesRead bytes).
// A missing file holds no alarms. Errors: "read alarm record: %w".
Result<AlarmFileContents> ReadAlarmFile(const std::string& path, const std::string& session);

// Appends `lines` (each followed by a line feed; a line feed first when the
// file ends mid-line), then puts the file's data on disk. Errors: "write
// alarm record: %w".
Status AppendAlarmLines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_ALARM_FILE_H_
