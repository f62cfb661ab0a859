/*
 * Tests the bounded event queue. Pushes beyond capacity are refused rather than blocking, and pops
 * come out in push order. Close stops new pushes but lets queued events drain, and a push or Close
 * wakes a Pop that is waiting on an empty queue.
 */
#include "internal/storage/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace linetally::storage {
namespace {

using std::chrono::milliseconds;

// Builds a shared, immutable stored event with the given id and "{}" as its line.
StoredEventPtr stored(int64_t id) {
  return std::make_shared<const StoredEvent>(StoredEvent{id, "{}"});
}

TEST(EventQueueTest, BoundedFifoThatRefusesWhenFull) {
  EventQueue queue(2);
  EXPECT_TRUE(queue.TryPush(stored(1)));
  EXPECT_TRUE(queue.TryPush(stored(2)));
  // With ids 1 and 2 filling capacity 2, the third push returns false and is not queued.
  EXPECT_FALSE(queue.TryPush(stored(3)));
  StoredEventPtr out;
  ASSERT_EQ(queue.Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 1);
  // Popping id 1 freed one slot, so id 4 fits behind id 2.
  EXPECT_TRUE(queue.TryPush(stored(4)));
  ASSERT_EQ(queue.Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 2);
  ASSERT_EQ(queue.Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 4);
  // When the queue is empty but open, Pop waits its 1 ms and reports a timeout, not closed.
  EXPECT_EQ(queue.Pop(&out, milliseconds(1)), EventQueue::PopResult::kTimedOut);
}

TEST(EventQueueTest, CloseDrainsThenReportsClosed) {
  EventQueue queue(4);
  ASSERT_TRUE(queue.TryPush(stored(1)));
  queue.Close();
  EXPECT_FALSE(queue.TryPush(stored(2)));
  StoredEventPtr out;
  ASSERT_EQ(queue.Pop(&out, milliseconds(0)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 1);
  // Pop reports kClosed only once the queue is both closed and empty.
  EXPECT_EQ(queue.Pop(&out, milliseconds(0)), EventQueue::PopResult::kClosed);
}

// A waiting Pop returns as soon as an event arrives or the queue closes,
// long before its limit (a broken wake-up would make it time out).
TEST(EventQueueTest, PushAndCloseWakeAWaitingPop) {
  EventQueue queue(4);
  std::thread pusher([&] {
    std::this_thread::sleep_for(milliseconds(20));
    queue.TryPush(stored(7));
    std::this_thread::sleep_for(milliseconds(20));
    queue.Close();
  });
  StoredEventPtr out;
  EXPECT_EQ(queue.Pop(&out, milliseconds(60000)), EventQueue::PopResult::kItem);
  EXPECT_EQ(out->id, 7);
  EXPECT_EQ(queue.Pop(&out, milliseconds(60000)), EventQueue::PopResult::kClosed);
  pusher.join();
}

}  // namespace
}  // namespace linetally::storage
