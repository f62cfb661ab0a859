#include "internal/notify/notifier.h"

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"

namespace linetally::notify {

Notifier::Notifier(WebhookSender* sender, Clock* clock) : sender_(sender), clock_(clock) {}

Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  worker_ = std::jthread(
      [this](std::stop_token stop) { RunGuarded("alarm notifier", [this, &stop] { run(stop); }); });
}

void Notifier::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  {
    std::lock_guard lock(mu_);
  }
  wake_.notify_all();
  worker_.join();
}

void Notifier::Enqueue(std::string body) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxPending) {
      queue_.pop_front();
      ++state_.dropped;
    }
    queue_.emplace_back(next_seq_++, std::move(body));
    state_.pending = queue_.size();
  }
  wake_.notify_all();
}

NotifierState Notifier::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Notifier::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::string body;
    uint64_t seq = 0;
    {
      std::unique_lock lock(mu_);
      if (!clock_->WaitUntil(lock, wake_, Clock::TimePoint::max(), stop,
                             [this] { return !queue_.empty(); })) {
        return;
      }
      seq = queue_.front().first;
      body = queue_.front().second;
    }
    Status posted = Fail("not attempted");
    auto backoff = std::chrono::duration_cast<Clock::Duration>(kFirstRetry);
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      posted = sender_->Post(body);
      if (posted || attempt == kMaxAttempts) break;
      log::Warn("alarm webhook attempt failed", {{"attempt", attempt}, {"error", posted.error()}});
      if (clock_->SleepUntil(clock_->DeadlineAfter(backoff), stop)) return;
      backoff *= 2;
    }
    std::lock_guard lock(mu_);
    // The queue may have dropped the front while it was posted.
    if (!queue_.empty() && queue_.front().first == seq) queue_.pop_front();
    state_.pending = queue_.size();
    if (posted) {
      ++state_.sent;
    } else {
      ++state_.failed;
      state_.error = "alarm webhook not sent: " + posted.error().message();
      log::Error("alarm webhook not sent", {{"error", posted.error()}});
    }
  }
}

}  // namespace linetally::notify
