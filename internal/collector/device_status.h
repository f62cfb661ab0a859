// DeviceStatus decides what the status answer says about the device of the
// open session, from the collector's polls as they begin and end, on the
// collector's clock. One state machine, whose states are:
//   kWaiting       a new session's first poll runs and has not waited one
//                  interval yet: nothing is known;
//   kOnline        the newest poll of this run answered, and the poll now
//                  running (if any) has not waited longer than one interval;
//   kNotAnswering  a poll failed, or a poll has waited longer than one
//                  interval without an answer (a silent device takes the
//                  30 s command deadline to fail, longer than the interval,
//                  and the status does not wait for it). "since" is when the
//                  first poll of that run of unanswered polls was sent, and
//                  stays fixed until a poll answers;
//   kNoData        no poll result comes in: the collector is not running
//                  (stopped, ended, never started), or the program has just
//                  started again and this run has no result yet. "since" is
//                  the newest poll result recorded, if any.
// A session taken up again after a restart starts from what its event file
// says (PollHistory): a run of failures before the restart keeps its
// "since" if the device still does not answer.
//
// Thread-safety: every method may be called from any thread; one mutex.

#ifndef LINETALLY_INTERNAL_COLLECTOR_DEVICE_STATUS_H_
#define LINETALLY_INTERNAL_COLLECTOR_DEVICE_STATUS_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/storage/event_queue.h"

namespace linetally::collector {

enum class DeviceState { kWaiting, kOnline, kNotAnswering, kNoData };

// "waiting", "online", "not_answering", "no_data".
std::string_view DeviceStateName(DeviceState state);

struct DeviceStatusReport {
  DeviceState state = DeviceState::kWaiting;
  std::optional<Time> since;        // kNotAnswering, and kNoData when a result is known
  std::optional<Time> last_answer;  // the newest answered poll's end, if any
  std::string error;                // kNotAnswering after a failed poll: its error text
  std::chrono::nanoseconds interval{0};
  Time checked_at;  // the clock's wall time when the report was made
  // When the state changes by itself, with no poll ending: the poll now
  // running turns not answering once it has waited one interval. Nothing
  // when only a poll's end or the run's end can change it.
  std::optional<Clock::TimePoint> turns_at;
};

// What a session's recorded events say about its polls before this run.
struct PollHistory {
  std::optional<Time> newest_result;  // the newest event's time
  std::optional<Time> last_answer;    // the newest successful event's time
  // When the newest event is an error: since when the device has not
  // answered, and the newest error's text.
  std::optional<Time> failing_since;
  std::string error;
};

// Reads the history from a store's ring (oldest first, as Store::Recent
// gives it), walking back from the newest event to the newest success. An
// error event is written when its poll ends, but "since" counts from when
// the first unanswered poll was sent: one `interval` after the newest
// answer, or the oldest error event after it if that came sooner (the poll
// of an answer ends within moments of its start); the oldest error event
// kept when no answer is.
PollHistory ReadPollHistory(const std::vector<storage::StoredEventPtr>& ring,
                            std::chrono::nanoseconds interval);

class DeviceStatus {
 public:
  // `clock` is shared, not owned; `interval` is the collector's.
  DeviceStatus(Clock* clock, std::chrono::nanoseconds interval, PollHistory before = {});

  DeviceStatus(const DeviceStatus&) = delete;
  DeviceStatus& operator=(const DeviceStatus&) = delete;

  // The collector's reports: a poll is sent; its result (`error` is the
  // text of a failure); the collector ended and will poll no more.
  void PollBegan();
  void PollEnded(bool answered, std::string error);
  void RunEnded();

  DeviceStatusReport Report() const;

 private:
  Clock* const clock_;
  const std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;  // guards everything below
  bool running_ = true;
  bool polling_ = false;
  Clock::TimePoint poll_began_{};  // of the poll running
  Time poll_began_wall_;           // the same on the wall clock
  bool result_this_run_ = false;   // a poll of this run has ended
  bool answered_ = false;          // the newest result answered
  std::optional<Time> newest_result_;
  std::optional<Time> last_answer_;
  std::optional<Time> failing_since_;  // set by the first unanswered poll, cleared by an answer
  std::string error_;                  // the newest failure's text
};

}  // namespace linetally::collector

#endif  // LINETALLY_INTERNAL_COLLECTOR_DEVICE_STATUS_H_
