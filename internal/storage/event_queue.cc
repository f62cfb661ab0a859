#include "internal/storage/event_queue.h"

namespace linetally::storage {

EventQueue::EventQueue(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}

bool EventQueue::TryPush(StoredEventPtr event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = std::move(event);
    ++size_;
  }
  ready_.notify_one();
  return true;
}

EventQueue::PopResult EventQueue::Pop(StoredEventPtr* out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait_for(lock, wait, [this] { return size_ > 0 || closed_; });
  if (size_ == 0) return closed_ ? PopResult::kClosed : PopResult::kTimedOut;
  *out = std::move(slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return PopResult::kItem;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

bool EventQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace linetally::storage
