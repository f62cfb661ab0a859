// SessionRead bounds one route's read of a session's event file: every
// download, the chart series, the report and a past session's events share
// the same turns, so that a crowd of such requests cannot take the memory,
// the descriptors or the processor from everyone else:
//   - at most kMaxSessionReads read at once, and of them at most
//     kMaxComputedReads compute an answer from a whole file (series,
//     report); the others wait for a turn, and give up with 503 when their
//     client leaves, the server shuts down or the wait passes a minute;
//   - a block the client does not take within a second marks the read as
//     stalled: it gives its turn to another read until the block is out, and
//     beyond kMaxStalledReads stalled at once a read that stalls is ended;
//   - Abandoned() tells the read's loop, cheaply and often, that its client
//     is gone (or the server is shutting down), so that no work goes on for
//     nobody.
// Memory is the route's own business: a read holds one reader and the
// blocks it sends, never the whole answer.
//
// Thread-safety: the turns are shared by every connection thread; one
// SessionRead belongs to the thread that serves its request.

#ifndef LINETALLY_INTERNAL_HANDLERS_SESSION_READ_H_
#define LINETALLY_INTERNAL_HANDLERS_SESSION_READ_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/handlers/http.h"

namespace linetally::handlers {

// Session reads made at once. Each holds about three MiB (the file reader's
// block, the blocks in flight, a compressor), the socket buffers and the
// processor while it runs.
inline constexpr int kMaxSessionReads = 32;
// How long a read waits for its turn before it is refused with 503.
inline constexpr std::chrono::seconds kSessionReadTurnWait{60};
// Stalled reads held at once; a read that stalls beyond them is ended.
inline constexpr int kMaxStalledReads = 64;
// Computed reads (a chart series, a report: the whole file read from the
// page cache with nothing to wait for) running at once, within the turns:
// about one per processor, so that the status and the polls always find a
// processor soon, however many such requests come at once.
inline constexpr int kMaxComputedReads = 2;

// What a read does with the file: sends it to its client as it goes (a
// download, a session's events), or computes a small answer from all of it.
enum class ReadKind { kSent, kComputed };

// The answers of a read that got no turn.
inline constexpr std::string_view kDownloadsBusyText =
    "too many downloads at once, try again later";
inline constexpr std::string_view kReadsBusyText =
    "too many session reads at once, try again later";

class SessionRead {
 public:
  // Waits for a turn (see above), and a computed read also for one of the
  // kMaxComputedReads places; check admitted().
  explicit SessionRead(ResponseWriter& w, ReadKind kind = ReadKind::kSent);
  ~SessionRead();
  SessionRead(const SessionRead&) = delete;
  SessionRead& operator=(const SessionRead&) = delete;

  // False when no turn came: the route answers 503 (RefuseBusy).
  bool admitted() const { return admitted_; }
  void RefuseBusy(std::string_view text);

  // Sends *block as body bytes (ResponseWriter::SendBlock), following the
  // stall rules above. Fails when the client is gone, or when the read
  // stalled beyond the reads held or got no turn back.
  Status Send(std::string* block);

  // True once the client has closed the connection or the server is
  // shutting down. Looks at the connection at most every
  // kAbandonedCheckInterval; cheap enough to call for every line.
  bool Abandoned();

 private:
  ResponseWriter& w_;
  bool taken_ = false;      // holds a turn now
  bool computing_ = false;  // holds a computed read's place
  bool admitted_ = false;   // got its first turn
  bool abandoned_ = false;
  unsigned calls_ = 0;
  std::chrono::steady_clock::time_point next_check_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SESSION_READ_H_
