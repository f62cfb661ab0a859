// The live event stream: server-sent events, one "data:" frame per event the
// store records, sent the moment it arrives. Each stream holds one of the
// server's live-stream places (503 "too many live streams, try again later"
// when its address or everyone together holds them all).

#include <chrono>

#include "internal/handlers/handler.h"
#include "internal/storage/event_queue.h"
#include "internal/storage/store.h"

namespace linetally::handlers {

namespace {

constexpr int kStreamQueueCapacity = 128;
constexpr std::string_view kStreamsBusyText = "too many live streams, try again later";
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
  // Streams are capped per client address and in total, so that readers
  // that never leave cannot take every connection; one turned away is told
  // to close, which frees its connection too.
  if (!w.TakeStreamPlace()) {
    w.SetHeader("Connection", "close");
    WriteTextError(w, 503, kStreamsBusyText);
    return;
  }
  // Subscribed before the headers go out, so that a client that has seen
  // them is sure to receive every event recorded afterwards.
  storage::Subscription subscription = store_->Subscribe(kStreamQueueCapacity);
  SubscriptionGuard unsubscribe(store_, subscription.id);
  // No "Access-Control-Allow-Origin": the dashboard is served from the same
  // origin, and no other site may read the plant's live data.
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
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
