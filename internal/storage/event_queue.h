// EventQueue is a live subscriber's queue: a bounded first-in-first-out queue
// of encoded events with a capacity fixed when it is made. The store fills it
// with TryPush, which never waits (a full or closed queue refuses the event);
// the subscriber drains it with Pop, which waits up to a given time and wakes
// as soon as an event arrives or the queue is closed.
//
// Thread-safe: any number of threads may push, pop and close at once. Owned
// through std::shared_ptr by the store and by the subscriber.

#ifndef LINETALLY_INTERNAL_STORAGE_EVENT_QUEUE_H_
#define LINETALLY_INTERNAL_STORAGE_EVENT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace linetally::storage {

// An event as the store keeps it: its id and its event file line (compact
// JSON without the line feed). Shared, never changed after it is made.
struct StoredEvent {
  int64_t id = 0;
  std::string json;
};
using StoredEventPtr = std::shared_ptr<const StoredEvent>;

class EventQueue {
 public:
  enum class PopResult { kItem, kTimedOut, kClosed };

  // `capacity` must be positive.
  explicit EventQueue(size_t capacity);

  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds `event` unless the queue is full or closed; never waits.
  // Returns whether it was added.
  bool TryPush(StoredEventPtr event);

  // Takes the oldest event into *out (kItem). Waits up to `wait` for one;
  // kTimedOut when none came, kClosed once the queue is closed and empty.
  PopResult Pop(StoredEventPtr* out, std::chrono::milliseconds wait);

  // Refuses further events and wakes every waiting Pop. Events already in
  // the queue can still be taken. Closing twice is harmless.
  void Close();

  size_t capacity() const { return capacity_; }
  bool closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<StoredEventPtr> events_;  // at most capacity_, oldest first
  bool closed_ = false;
};

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_EVENT_QUEUE_H_
