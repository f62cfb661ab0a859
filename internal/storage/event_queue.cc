/*
 * Guards one deque with a mutex and a condition variable: TryPush adds under the lock and wakes
 * one waiter, Pop sleeps until an event or closing, and Close wakes all waiters.
 */
#include "internal/storage/event_queue.h"

namespace linetally::storage {

// A zero capacity becomes 1, so the queue can always hold one event.
EventQueue::EventQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

bool EventQueue::TryPush(StoredEventPtr event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || events_.size() == capacity_) return false;
    events_.push_back(std::move(event));
  }
  // Notifies after the lock is released, so the woken Pop does not block on the mutex.
  ready_.notify_one();
  return true;
}

EventQueue::PopResult EventQueue::Pop(StoredEventPtr* out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // With the predicate, spurious wakeups wait again, and an event present at the deadline is still
  // taken.
  ready_.wait_for(lock, wait, [this] { return !events_.empty() || closed_; });
  if (events_.empty()) return closed_ ? PopResult::kClosed : PopResult::kTimedOut;
  *out = std::move(events_.front());
  events_.pop_front();
  return PopResult::kItem;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace linetally::storage
