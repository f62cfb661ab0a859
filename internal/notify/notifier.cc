/*
 * Queues notifications under one mutex and delivers them on a single worker thread. Enqueue
 * appends a numbered message and wakes the worker. run copies the front message, sends it without
 * the lock, retrying with doubling pauses, then removes it by its number and updates the counters
 * that State reports. Stop ends the worker; TakePending then empties what is left.
 */
#include "internal/notify/notifier.h"

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"

namespace linetally::notify {

Notifier::Notifier(Sender* sender, Clock* clock, std::string channel)
    : sender_(sender), clock_(clock), channel_(std::move(channel)) {}

Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  worker_ = std::jthread(
      [this](std::stop_token stop) { RunGuarded("alarm notifier", [this, &stop] { run(stop); }); });
}

// Returns at once if the worker was never started or is already joined, so the destructor after an
// explicit Stop does nothing.
void Notifier::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  {
    // Taking the mutex before notifying means a worker between checking its condition and waiting
    // cannot miss this wake-up.
    std::lock_guard lock(mu_);
  }
  wake_.notify_all();
  worker_.join();
}

void Notifier::Enqueue(std::string message) {
  {
    std::lock_guard lock(mu_);
    // Once 100 messages wait, the oldest goes, even if the worker is sending it; run tells that
    // case apart by sequence number.
    if (queue_.size() >= kMaxPending) {
      queue_.pop_front();
      ++state_.dropped;
    }
    queue_.emplace_back(next_seq_++, std::move(message));
    state_.pending = queue_.size();
  }
  wake_.notify_all();
}

NotifierState Notifier::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> Notifier::TakePending() {
  std::lock_guard lock(mu_);
  std::vector<std::string> pending;
  for (auto& [seq, message] : queue_) pending.push_back(std::move(message));
  queue_.clear();
  state_.pending = 0;
  return pending;
}

void Notifier::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::string message;
    uint64_t seq = 0;
    {
      std::unique_lock lock(mu_);
      // A false result ends the worker without touching the queue.
      if (!clock_->WaitUntil(lock, wake_, Clock::TimePoint::max(), stop,
                             [this] { return !queue_.empty(); })) {
        return;
      }
      seq = queue_.front().first;
      // Copied, not moved: the message stays queued, and counted as pending, while it is being
      // sent.
      message = queue_.front().second;
    }
    Status sent = Fail("not attempted");
    // Pauses between attempts are 2, 4, 8 and 16 s; there is none after the fifth and last
    // attempt.
    auto backoff = std::chrono::duration_cast<Clock::Duration>(kFirstRetry);
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      sent = sender_->Send(message);
      if (sent || attempt == kMaxAttempts) break;
      log::Warn("alarm " + channel_ + " attempt failed",
                {{"attempt", attempt}, {"error", sent.error()}});
      // A stop during a pause returns at once, leaving the message queued for TakePending.
      if (clock_->SleepUntil(clock_->DeadlineAfter(backoff), stop)) return;
      backoff *= 2;
    }
    std::lock_guard lock(mu_);
    // The queue may have dropped the front while it was sent.
    if (!queue_.empty() && queue_.front().first == seq) queue_.pop_front();
    state_.pending = queue_.size();
    if (sent) {
      ++state_.sent;
    } else {
      ++state_.failed;
      state_.error = "alarm " + channel_ + " not sent: " + sent.error().message();
      log::Error("alarm " + channel_ + " not sent", {{"error", sent.error()}});
    }
  }
}

}  // namespace linetally::notify
