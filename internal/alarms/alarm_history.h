// AlarmHistory writes each step of an alarm (its start, acknowledgement and
// end) to the alarm file of the alarm's session (alarm_file.h) as it
// happens, so that the alarms outlive the program: they are read back at
// the next start and listed in the session's report.
//
// A step whose write fails (a full disk, a file made read-only) is not
// lost: it waits, in order, and is written before the next one, or when
// Retry is called; at most kMaxWaitingSteps wait, beyond them the oldest is
// dropped and counted. The state (steps waiting, dropped, the last error)
// is for the page: a storage failure is shown, never only logged.
//
// Thread-safety: every method may be called from any thread; one mutex,
// held across the file writes so that steps land in order.

#ifndef LINETALLY_INTERNAL_ALARMS_ALARM_HISTORY_H_
#define LINETALLY_INTERNAL_ALARMS_ALARM_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "internal/alarms/alarm_book.h"
#include "internal/alarms/alarm_file.h"

namespace linetally::alarms {

// Steps held while the disk refuses them: a day of a troubled line's
// alarms, each a short line.
inline constexpr size_t kMaxWaitingSteps = 1000;

struct AlarmHistoryState {
  size_t waiting = 0;    // steps not yet written
  uint64_t dropped = 0;  // steps given up for a full queue
  std::string error;     // why the last write failed; empty once one succeeds
};

class AlarmHistory {
 public:
  // The alarm file of a session, by its id; empty when the session is not
  // known (its step is then dropped).
  using FileOf = std::function<std::string(const std::string& session)>;

  explicit AlarmHistory(FileOf file_of) : file_of_(std::move(file_of)) {}

  AlarmHistory(const AlarmHistory&) = delete;
  AlarmHistory& operator=(const AlarmHistory&) = delete;

  // Writes `step` of `alarm` after whatever still waits.
  void Record(AlarmStep step, const Alarm& alarm);
  // Writes what waits.
  void Retry();

  AlarmHistoryState State() const;

 private:
  struct Waiting {
    std::string path;
    std::string line;
  };
  void writeLocked();

  const FileOf file_of_;
  mutable std::mutex mu_;  // guards the members below and the files' writes
  std::deque<Waiting> waiting_;
  uint64_t dropped_ = 0;
  std::string error_;
};

}  // namespace linetally::alarms

#endif  // LINETALLY_INTERNAL_ALARMS_ALARM_HISTORY_H_
