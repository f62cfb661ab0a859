#include "internal/handlers/session_read.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace linetally::handlers {

namespace {

// How often a read waiting for its turn looks whether its client is still there.
constexpr std::chrono::seconds kTurnCheck{1};
// A block the client has not taken within this time marks the read as
// stalled: it gives its turn to another read until the block is out.
constexpr std::chrono::seconds kStallGrace{1};
// How often Abandoned() looks at the connection: a reading loop notices a
// client that left within this time.
constexpr std::chrono::milliseconds kAbandonedCheckInterval{100};
// Abandoned() calls between two looks at the clock.
constexpr unsigned kCallsPerClockLook = 256;

// The turns: a counting semaphore whose waiters give up when their client
// leaves, the server shuts down or the wait is too long.
class Turns {
 public:
  explicit Turns(int cap) : cap_(cap) {}

  bool Take(ResponseWriter& w) {
    auto give_up = std::chrono::steady_clock::now() + kSessionReadTurnWait;
    std::unique_lock lock(mu_);
    while (running_ >= cap_) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      cv_.wait_for(lock, kTurnCheck);
      if (running_ < cap_) break;
      lock.unlock();
      bool done = w.Done();
      lock.lock();
      if (done) return false;
    }
    ++running_;
    return true;
  }

  void Give() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_one();
  }

 private:
  const int cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

Turns& turns() {
  static Turns* instance = new Turns(kMaxSessionReads);
  return *instance;
}

Turns& computedReads() {
  static Turns* instance = new Turns(kMaxComputedReads);
  return *instance;
}

std::atomic<int>& stalledReads() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace

SessionRead::SessionRead(ResponseWriter& w, ReadKind kind)
    : w_(w), next_check_(std::chrono::steady_clock::now() + kAbandonedCheckInterval) {
  taken_ = turns().Take(w_);
  if (taken_ && kind == ReadKind::kComputed) computing_ = computedReads().Take(w_);
  admitted_ = taken_ && (kind != ReadKind::kComputed || computing_);
}

SessionRead::~SessionRead() {
  if (computing_) computedReads().Give();
  if (taken_) turns().Give();
}

void SessionRead::RefuseBusy(std::string_view text) { WriteTextError(w_, 503, text); }

Status SessionRead::Send(std::string* block) {
  if (w_.BlockSentWithin(kStallGrace)) return w_.SendBlock(block);
  if (stalledReads().fetch_add(1) >= kMaxStalledReads) {
    stalledReads().fetch_sub(1);
    return Fail(Error("too many stalled downloads"));
  }
  if (taken_) turns().Give();
  taken_ = false;
  // The wait for the client happens here, without a turn.
  Status sent = w_.SendBlock(block);
  stalledReads().fetch_sub(1);
  if (!sent) return sent;
  taken_ = turns().Take(w_);
  if (!taken_) return Fail(Error("no turn for the download"));
  return Ok();
}

bool SessionRead::Abandoned() {
  if (abandoned_) return true;
  if (++calls_ % kCallsPerClockLook != 0) return false;
  auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kAbandonedCheckInterval;
  abandoned_ = w_.Done();
  return abandoned_;
}

}  // namespace linetally::handlers
