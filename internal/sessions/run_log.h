// The run log: one JSON line per program start and per ordered stop,
// appended to "runs.jsonl" in the state directory and never rewritten:
//   {"run":"start","time":"2026-12-15T15:11:08Z"}
//   {"run":"stop","time":"2026-12-15T15:40:00Z"}
// A start with no stop before it (other than the first) tells that the run
// before ended without an ordered stop: killed, crashed or the power cut.
// Functions are thread-safe; one process writes the log (the state
// directory's lock).

#ifndef LINETALLY_INTERNAL_SESSIONS_RUN_LOG_H_
#define LINETALLY_INTERNAL_SESSIONS_RUN_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace linetally::sessions {

// The log is read back in pieces of this size, never whole: a log grown
// huge, by hand or by damage, costs reading time, not memory.
inline constexpr size_t kRunLogPieceBytes = 64 * 1024;
// A line longer than this is not one the program wrote (they are about 50
// bytes): it is passed over up to its end without being held.
inline constexpr size_t kMaxRunLogLineBytes = 1024;
// Starts kept for a report: a restart a minute over a month of session is
// fewer; beyond it starts are only counted.
inline constexpr size_t kMaxRunStartsKept = 50'000;

inline constexpr const char* kRunLogName = "runs.jsonl";

// Appends a start or an ordered stop, flushed to disk.
Status NoteRunStart(const std::string& state_dir, const Time& at);
Status NoteRunStop(const std::string& state_dir, const Time& at);

struct RunStart {
  Time at;
  bool after_ordered_stop = false;  // the run before it ended with a stop line
};

struct RunStarts {
  std::optional<Time> first_line;  // when the log begins; absent: empty or missing
  std::vector<RunStart> starts;    // in [from, to], oldest first, at most kMaxRunStartsKept
  size_t not_kept = 0;             // starts in [from, to] after the kept ones
};

// The starts logged in [from, to]; a missing log has none. Lines that
// cannot be read, and lines too long to be the program's, are passed over.
Result<RunStarts> RunStartsBetween(const std::string& state_dir, const Time& from, const Time& to);

}  // namespace linetally::sessions

#endif  // LINETALLY_INTERNAL_SESSIONS_RUN_LOG_H_
