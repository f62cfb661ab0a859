// Notifier delivers alarm notifications (an alarm's start or end) through
// one channel (the plant's webhook, or e-mail through its relay) without
// ever holding up the caller: Enqueue puts the notification in a bounded
// queue (the oldest dropped with a count when full) and returns; one worker
// thread sends them in order through a Sender, retrying a failed attempt
// after a back-off that doubles from kFirstRetry up to kMaxAttempts
// attempts. A notification that could not be delivered is counted and its
// cause kept for the page: "alarm webhook not sent: <cause>", "alarm e-mail
// not sent: <cause>". Each channel has a notifier of its own, so that a
// relay that is down does not hold up the webhook.
//
// Thread-safety: every method may be called from any thread; one mutex.
// The sender is called on the worker thread only, without the mutex.

#ifndef LINETALLY_INTERNAL_NOTIFY_NOTIFIER_H_
#define LINETALLY_INTERNAL_NOTIFY_NOTIFIER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_writer.h"

namespace linetally::notify {

// Notifications waiting for delivery: a webhook down for a day of
// flapping alarms must not grow memory without end.
inline constexpr size_t kMaxPending = 100;
// Attempts per notification, and the first back-off (doubled each retry:
// 2, 4, 8, 16 s), so that a receiver restarting within half a minute
// still gets it.
inline constexpr int kMaxAttempts = 5;
inline constexpr std::chrono::seconds kFirstRetry{2};

// One channel's way of delivering a notification.
class Sender {
 public:
  virtual ~Sender() = default;
  // Delivers `message` (the webhook's JSON document, or a whole e-mail)
  // once; the error says why it was not taken ("HTTP 500", "connection
  // refused", "Login denied", ...).
  virtual Status Send(const std::string& message) = 0;
};

struct NotifierState {
  size_t pending = 0;
  uint64_t sent = 0;
  uint64_t failed = 0;   // given up after every attempt
  uint64_t dropped = 0;  // pushed out of a full queue
  std::string error;     // the newest failure: "alarm webhook not sent: ..."; empty: none
};

class Notifier {
 public:
  // `sender` and `clock` are shared, not owned, and outlive the notifier.
  // `channel` names it in texts and the log: "webhook", "e-mail".
  Notifier(Sender* sender, Clock* clock, std::string channel);
  // Stops the worker (a notification being retried is given up).
  ~Notifier();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Start();
  void Stop();

  // Queues `message` for delivery; never waits.
  void Enqueue(std::string message);

  NotifierState State() const;

  // The messages still waiting, oldest first, taken out of the queue: after
  // Stop, so that new settings can send them.
  std::vector<std::string> TakePending();

 private:
  void run(const std::stop_token& stop);

  Sender* const sender_;
  Clock* const clock_;
  const std::string channel_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any wake_;
  std::deque<std::pair<uint64_t, std::string>> queue_;  // sequence number, message
  uint64_t next_seq_ = 0;
  NotifierState state_;
  std::jthread worker_;
};

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_NOTIFIER_H_
