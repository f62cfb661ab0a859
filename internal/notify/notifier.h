// Notifier delivers alarm notifications (an alarm's start or end) to the
// plant's webhook without ever holding up the caller: Enqueue puts the
// notification in a bounded queue (the oldest dropped with a count when
// full) and returns; one worker thread posts them in order through a
// WebhookSender, retrying a failed attempt after a back-off that doubles
// from kFirstRetry up to kMaxAttempts attempts. A notification that could
// not be delivered is counted and its cause kept for the page: "alarm
// webhook not sent: <cause>".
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

class WebhookSender {
 public:
  virtual ~WebhookSender() = default;
  // Posts `body` (a JSON document) once; the error says why it was not
  // taken ("HTTP 500", "connection refused", ...).
  virtual Status Post(const std::string& body) = 0;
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
  Notifier(WebhookSender* sender, Clock* clock);
  // Stops the worker (a notification being retried is given up).
  ~Notifier();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Start();
  void Stop();

  // Queues `body` for delivery; never waits.
  void Enqueue(std::string body);

  NotifierState State() const;

 private:
  void run(const std::stop_token& stop);

  WebhookSender* const sender_;
  Clock* const clock_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any wake_;
  std::deque<std::pair<uint64_t, std::string>> queue_;  // sequence number, body
  uint64_t next_seq_ = 0;
  NotifierState state_;
  std::jthread worker_;
};

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_NOTIFIER_H_
