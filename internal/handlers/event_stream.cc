// The live event stream: server-sent events, one "data:" frame per event the
// store records, sent the moment it arrives.

#include <chrono>

#include "internal/handlers/handler.h"
#include "internal/storage/event_queue.h"
#include "internal/storage/store.h"

namespace linetally::handlers {

namespace {

constexpr int kStreamQueueCapacity = 128;
// How long one wait for an event lasts before the stream looks again whether
// it should end (the watch below normally ends it at once).
constexpr std::chrono::milliseconds kPopWait{60'000};

// Ends a stream's subscription on every way out of the route, an exception
// included. Unsubscribing twice is harmless.
class SubscriptionGuard {
 public:
  SubscriptionGuard(storage::Store* store, int64_t id) : store_(store), id_(id) {}
  ~SubscriptionGuard() { store_->Unsubscribe(id_); }
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

 private:
  storage::Store* store_;
  int64_t id_;
};

}  // namespace

void Handler::handleEventStream(ResponseWriter& w, Request&) {
  // Subscribed before the headers go out, so that a client that has seen
  // them is sure to receive every event recorded afterwards.
  storage::Subscription subscription = store_->Subscribe(kStreamQueueCapacity);
  SubscriptionGuard unsubscribe(store_, subscription.id);
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  if (w.Flush()) {
    // A client that goes away, or a server that shuts down, ends the
    // subscription at once, which wakes the wait below.
    std::unique_ptr<DoneWatch> watch =
        w.WatchDone([store = store_, id = subscription.id] { store->Unsubscribe(id); });
    storage::StoredEventPtr event;
    for (;;) {
      storage::EventQueue::PopResult popped = subscription.queue->Pop(&event, kPopWait);
      if (popped == storage::EventQueue::PopResult::kClosed) break;
      if (popped == storage::EventQueue::PopResult::kTimedOut) {
        if (w.Done()) break;
        continue;
      }
      if (!w.Write("data: ") || !w.Write(event->json) || !w.Write("\n\n") || !w.Flush()) break;
    }
  }
}

}  // namespace linetally::handlers
