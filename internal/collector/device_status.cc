/*
 * Turns the collector's poll reports and a session's recorded events into a DeviceStatusReport.
 * ReadPollHistory seeds a DeviceStatus from the store's ring when it is built. PollBegan,
 * PollEnded and RunEnded then update its fields under one mutex, and Report reads those fields
 * against the clock's current time to choose a state.
 */
#include "internal/collector/device_status.h"

#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"

namespace linetally::collector {
namespace {

int64_t toUnixNanos(const Time& t) { return t.seconds * 1'000'000'000 + t.nanos; }

// Floors toward negative infinity so that nanos stays in [0, 1e9): -1 ns gives seconds -1, nanos
// 999'999'999, where plain division would give seconds 0, nanos -1.
Time fromUnixNanos(int64_t nanos) {
  int64_t seconds = nanos / 1'000'000'000;
  int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return Time{seconds, static_cast<int32_t>(rest), 0};
}

}  // namespace

std::string_view DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::kWaiting:
      return "waiting";
    case DeviceState::kOnline:
      return "online";
    case DeviceState::kNotAnswering:
      return "not_answering";
    case DeviceState::kNoData:
      return "no_data";
  }
  // Reached only for a value outside the four enumerators.
  return "waiting";
}

PollHistory ReadPollHistory(const std::vector<storage::StoredEventPtr>& ring,
                            std::chrono::nanoseconds interval) {
  PollHistory history;
  // Walks from the newest event back to the newest success, skipping entries that do not decode.
  for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
    std::optional<storage::Event> event = storage::DecodeEvent((*it)->json);
    if (!event) continue;
    if (!history.newest_result) history.newest_result = event->Timestamp;
    if (event->Success) {
      history.last_answer = event->Timestamp;
      break;
    }
    // Walking back from the newest event, the first error met is the newest.
    if (!history.failing_since) history.error = event->Error;
    // Overwritten at each error, so this ends at the oldest error newer than the last success.
    history.failing_since = event->Timestamp;
  }
  if (history.failing_since && history.last_answer) {
    // Example: last answer at 100 s, interval 10 s, oldest error event at 125 s: due is 110 s,
    // which is earlier, so since becomes 110 s.
    const int64_t due = toUnixNanos(*history.last_answer) + interval.count();
    if (due < toUnixNanos(*history.failing_since)) history.failing_since = fromUnixNanos(due);
  }
  return history;
}

DeviceStatus::DeviceStatus(Clock* clock, std::chrono::nanoseconds interval, PollHistory before)
    : clock_(clock),
      interval_(interval),
      newest_result_(before.newest_result),
      last_answer_(before.last_answer),
      failing_since_(before.failing_since),
      error_(std::move(before.error)) {}

void DeviceStatus::PollBegan() {
  // The clocks are read before the lock is taken, so it is held only for the assignments.
  const Clock::TimePoint now = clock_->Now();
  const Time wall = clock_->WallNow();
  std::lock_guard lock(mu_);
  polling_ = true;
  poll_began_ = now;
  poll_began_wall_ = wall;
}

void DeviceStatus::PollEnded(bool answered, std::string error) {
  const Time wall = clock_->WallNow();
  std::lock_guard lock(mu_);
  polling_ = false;
  result_this_run_ = true;
  answered_ = answered;
  newest_result_ = wall;
  if (answered) {
    last_answer_ = wall;
    failing_since_.reset();
    error_.clear();
    return;
  }
  // Only the first failure of a run sets since; later failures keep it until an answer clears it.
  if (!failing_since_) failing_since_ = poll_began_wall_;
  error_ = std::move(error);
}

void DeviceStatus::RunEnded() {
  std::lock_guard lock(mu_);
  running_ = false;
  polling_ = false;
}

DeviceStatusReport DeviceStatus::Report() const {
  const Clock::TimePoint now = clock_->Now();
  DeviceStatusReport report;
  report.checked_at = clock_->WallNow();
  report.interval = interval_;
  std::lock_guard lock(mu_);
  report.last_answer = last_answer_;
  // Example: interval 10 s, the poll began at 0 s, now is 12 s: overdue.
  const bool overdue = running_ && polling_ && now - poll_began_ > interval_;
  if (running_ && polling_ && !overdue) {
    // The first tick at which now - poll_began_ exceeds interval_, the overdue test above.
    report.turns_at =
        poll_began_ + std::chrono::duration_cast<Clock::Duration>(interval_) + Clock::Duration(1);
  }
  if (!running_) {
    report.state = DeviceState::kNoData;
    report.since = newest_result_;
  } else if (overdue || (result_this_run_ && !answered_)) {
    report.state = DeviceState::kNotAnswering;
    // An overdue poll with no failure yet counts from its own send time.
    report.since = failing_since_ ? failing_since_ : poll_began_wall_;
    // The failure's text belongs to this run of failures; a poll that only
    // waits too long has none yet.
    if (failing_since_) report.error = error_;
  } else if (result_this_run_) {
    report.state = DeviceState::kOnline;
  } else if (newest_result_) {
    report.state = DeviceState::kNoData;
    report.since = newest_result_;
  } else {
    report.state = DeviceState::kWaiting;
  }
  return report;
}

}  // namespace linetally::collector
