// The notifier's queue on a fake clock: delivered in order, retried after
// a doubling back-off and then given up with its cause shown, bounded with
// the oldest dropped and counted.

#include "internal/notify/notifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "tests/common/fake_clock.h"

namespace linetally::notify {
namespace {

using namespace std::chrono_literals;

// Answers each post with the next scripted outcome (success when the
// script is used up) and notes when it was called; can be held shut.
class ScriptedSender final : public Sender {
 public:
  // Keeps the fake clock so that each post records the fake time at which it finished, not the
  // real time.
  explicit ScriptedSender(testing::FakeClock* clock) : clock_(clock) {}

  Status Send(const std::string& body) override {
    std::unique_lock lock(mu_);
    // Counting the entry before the wait lets AwaitEntered see a post that the closed gate is
    // still holding.
    ++entered_;
    changed_.notify_all();
    // While open_ is false, the worker's post blocks here and one message stays in flight;
    // SetOpen(true) wakes it.
    changed_.wait(lock, [this] { return open_; });
    bodies_.push_back(body);
    // Bodies and times are recorded only after the gate opens, so bodies_ and at_ list finished
    // posts and always have the same length.
    at_.push_back(clock_->Elapsed());
    // Wakes AwaitPosts, which waits on the size of bodies_.
    changed_.notify_all();
    // Once the scripted failures are used up, every further post succeeds.
    if (script_.empty()) return Ok();
    Status next = script_.front();
    script_.pop_front();
    return next;
  }

  void Fail(int times, const std::string& why) {
    std::lock_guard lock(mu_);
    // Each call appends to the script, so the failures are taken in the same order as the posts.
    for (int i = 0; i < times; ++i) script_.push_back(linetally::Fail(why));
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits (real time, bounded) until a post has begun.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ > 0; });
  }
  // Waits (real time, bounded) until `n` posts were made.
  bool AwaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::chrono::nanoseconds> at() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  testing::FakeClock* const clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  // The sender starts open, so a sender that is never shut answers at once.
  bool open_ = true;
  int entered_ = 0;
  std::deque<Status> script_;
  std::vector<std::string> bodies_;
  std::vector<std::chrono::nanoseconds> at_;
};

// Waits (real time, bounded) until the notifier's state satisfies `ok`.
template <typename Pred>
bool awaitState(const Notifier& n, Pred ok) {
  // Polls every 10 ms up to 1000 times, about ten seconds of real time, because the notifier's
  // worker runs on its own thread.
  for (int i = 0; i < 1000; ++i) {
    if (ok(n.State())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(NotifierTest, DeliversInOrder) {
  testing::FakeClock clock;
  ScriptedSender sender(&clock);
  Notifier notifier(&sender, &clock, "webhook");
  notifier.Start();
  notifier.Enqueue("a");
  notifier.Enqueue("b");
  // sent counts successful posts; both posts must arrive before their order is checked.
  ASSERT_TRUE(awaitState(notifier, [](const NotifierState& s) { return s.sent == 2; }));
  EXPECT_EQ(sender.bodies(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(notifier.State().pending, 0u);
  EXPECT_EQ(notifier.State().error, "");
}

TEST(NotifierTest, RetriesWithDoublingBackOffThenSucceeds) {
  testing::FakeClock clock;
  ScriptedSender sender(&clock);
  // The first two posts fail, and the third finds the script empty and succeeds.
  sender.Fail(2, "HTTP 503");
  Notifier notifier(&sender, &clock, "webhook");
  notifier.Start();
  notifier.Enqueue("a");
  ASSERT_TRUE(sender.AwaitPosts(1));
  // Waiting for a waiter on the fake clock before each Advance makes the time move only after the
  // back-off wait has begun.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kFirstRetry);
  ASSERT_TRUE(sender.AwaitPosts(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // This is only one kFirstRetry past the second post, half of the doubled wait, so no third post
  // may have come yet.
  clock.Advance(kFirstRetry);
  EXPECT_EQ(sender.bodies().size(), 2u) << "retried before the doubled back-off";
  clock.Advance(kFirstRetry);
  ASSERT_TRUE(awaitState(notifier, [](const NotifierState& s) { return s.sent == 1; }));
  // The posts come at 0, kFirstRetry and 3 × kFirstRetry, because the second wait is twice the
  // first; the listed times hold when kFirstRetry is two seconds.
  EXPECT_EQ(sender.at(), (std::vector<std::chrono::nanoseconds>{0s, 2s, 6s}));
  EXPECT_EQ(notifier.State().failed, 0u);
}

TEST(NotifierTest, GivesUpAfterEveryAttemptAndSaysWhy) {
  struct Case {
    std::string channel;
    std::string error;
  };
  const Case cases[] = {
      {"webhook", "alarm webhook not sent: Connection refused"},
      {"e-mail", "alarm e-mail not sent: Connection refused"},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    ScriptedSender sender(&clock);
    // Every attempt for "a" fails; "b" then finds the script empty and succeeds.
    sender.Fail(kMaxAttempts, "Connection refused");
    Notifier notifier(&sender, &clock, c.channel);
    notifier.Start();
    notifier.Enqueue("a");
    notifier.Enqueue("b");
    // kMaxAttempts posts need kMaxAttempts − 1 waits between them, and each 60 s advance must
    // reach past that wait's back-off.
    for (int attempt = 1; attempt < kMaxAttempts; ++attempt) {
      ASSERT_TRUE(sender.AwaitPosts(attempt));
      ASSERT_TRUE(clock.AwaitWaiters(1));
      clock.Advance(60s);
    }
    ASSERT_TRUE(awaitState(notifier, [](const NotifierState& s) { return s.sent == 1; }));
    const NotifierState state = notifier.State();
    // failed counts the message that was given up, while sent counts "b".
    EXPECT_EQ(state.failed, 1u);
    // The error names the channel and ends with the sender's last cause.
    EXPECT_EQ(state.error, c.error);
    // The total is kMaxAttempts posts of "a" plus the single post of "b".
    EXPECT_EQ(sender.bodies().size(), static_cast<size_t>(kMaxAttempts) + 1);
    EXPECT_EQ(sender.bodies().back(), "b") << "the next one waited for the first";
  }
}

TEST(NotifierTest, FullQueueDropsTheOldestAndCounts) {
  testing::FakeClock clock;
  ScriptedSender sender(&clock);
  sender.SetOpen(false);  // the receiver hangs: the first post waits
  Notifier notifier(&sender, &clock, "webhook");
  notifier.Start();
  notifier.Enqueue("first");
  // The worker holds "first" inside Send, so every later message stays in the queue.
  ASSERT_TRUE(sender.AwaitEntered());
  // Enqueues more messages than the bound allows while the sender is shut, so the queue has to
  // drop some.
  for (size_t i = 0; i < kMaxPending + 5; ++i) notifier.Enqueue("n" + std::to_string(i));
  // The pending count stays at kMaxPending.
  EXPECT_EQ(notifier.State().pending, kMaxPending);
  EXPECT_EQ(notifier.State().dropped, 6u);
  sender.SetOpen(true);
  // Opening the gate lets the worker drain what was kept.
  ASSERT_TRUE(awaitState(notifier, [](const NotifierState& s) { return s.pending == 0; }));
  const std::vector<std::string> bodies = sender.bodies();
  ASSERT_GE(bodies.size(), 2u);
  // The newest message survives the drops and is sent last.
  EXPECT_EQ(bodies.back(), "n" + std::to_string(kMaxPending + 4));
  EXPECT_EQ(bodies[1], "n5") << "the oldest were not the ones dropped";
}

}  // namespace
}  // namespace linetally::notify
