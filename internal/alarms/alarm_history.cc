/*
 * Queues alarm step lines, each with its session's file path, and writes them oldest first under
 * one mutex. Record resolves the path, queues the line and drains the queue. Retry only drains.
 * State reads the queue size, the drop count and the last error.
 */
#include "internal/alarms/alarm_history.h"

#include <vector>

namespace linetally::alarms {

void AlarmHistory::Record(AlarmStep step, const Alarm& alarm) {
  // The path lookup runs before the lock is taken, so file_of_ is never called under mu_.
  std::string path = file_of_(alarm.session);
  std::lock_guard lock(mu_);
  if (path.empty()) {
    ++dropped_;
    error_ = "alarm " + std::to_string(alarm.id) + " belongs to no known session";
    return;
  }
  // When the queue is full, the oldest step is dropped and counted so that the new one fits.
  if (waiting_.size() >= kMaxWaitingSteps) {
    waiting_.pop_front();
    ++dropped_;
  }
  waiting_.push_back({std::move(path), AlarmStepLine(step, alarm)});
  writeLocked();
}

void AlarmHistory::Retry() {
  std::lock_guard lock(mu_);
  if (!waiting_.empty()) writeLocked();
}

void AlarmHistory::writeLocked() {
  // The waiting steps in runs of one file each, oldest first; a failure
  // keeps the run and everything after it.
  while (!waiting_.empty()) {
    // Takes the leading run of steps for one file. Example: paths A, A, B, A are written as [A,
    // A], then [B], then [A].
    const std::string path = waiting_.front().path;
    std::vector<std::string> lines;
    for (const Waiting& w : waiting_) {
      if (w.path != path) break;
      lines.push_back(w.line);
    }
    // On failure nothing is erased, so the run stays at the front for the next attempt.
    if (Status written = AppendAlarmLines(path, lines); !written) {
      error_ = written.error().message();
      return;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(lines.size()));
  }
  // The error is cleared only once every waiting step has been written.
  error_.clear();
}

AlarmHistoryState AlarmHistory::State() const {
  std::lock_guard lock(mu_);
  return {waiting_.size(), dropped_, error_};
}

}  // namespace linetally::alarms
