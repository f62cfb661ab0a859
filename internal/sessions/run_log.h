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

// The most lines read back: a start and a stop a minute for a year is far
// fewer, and a file grown past it by hand costs no more than this.
inline constexpr size_t kMaxRunLogLines = 1'000'000;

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
  std::vector<RunStart> starts;    // in [from, to], oldest first
};

// The starts logged in [from, to]; a missing log has none. Lines that
// cannot be read are passed over.
Result<RunStarts> RunStartsBetween(const std::string& state_dir, const Time& from, const Time& to);

}  // namespace linetally::sessions

#endif  // LINETALLY_INTERNAL_SESSIONS_RUN_LOG_H_
