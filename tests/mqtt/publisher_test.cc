// The publisher's disk flushes run outside its lock: a disk that is slow to
// flush holds up neither Publish, nor the stats, nor the broker's
// acknowledgements (which come on Paho's thread), and still every Sync
// returns only once the messages published before it are on the disk.
// The disk is made slow by holding each flush at a gate.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "internal/mqtt/publisher.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/mqtt/broker.h"

namespace linetally::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// Each flush that comes waits here until the gate is opened (half a minute
// at most, so that a test that fails never hangs).
class FlushGate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

// Opens the gate when the test leaves, before the calls that wait at it are
// waited for.
struct OpenOnExit {
  FlushGate* gate;
  ~OpenOnExit() { gate->Open(); }
};

Options optionsFor(const std::string& url, const TempDir& dir) {
  Options options;
  options.url = url;
  options.client_id = "flush-test";
  options.buffer_dir = dir.Join("buffer");
  return options;
}

template <typename T>
bool doneSoon(std::future<T>& call) {
  return call.wait_for(5s) == std::future_status::ready;
}

TEST(PublisherFlushTest, AHeldFlushHoldsUpNoOneButTheSyncsItMustCover) {
  TempDir dir;
  FlushGate gate;
  // No broker: the sender keeps trying a port nobody listens on.
  Result<std::unique_ptr<Publisher>> started = Publisher::Start(
      optionsFor("tcp://127.0.0.1:" + std::to_string(testing::PickFreePort()), dir),
      [&gate] { gate.Pass(); });
  ASSERT_TRUE(started) << started.error().message();
  Publisher& publisher = **started;
  ASSERT_TRUE(publisher.Publish("t", "m1"));
  ASSERT_TRUE(publisher.Publish("t", "m2"));

  std::future<Status> first = std::async(std::launch::async, [&] { return publisher.Sync(); });
  std::future<Status> covered;
  std::future<Status> later;
  OpenOnExit open_on_exit{&gate};
  ASSERT_TRUE(gate.AwaitEntered(1));

  // While the flush of m1 and m2 is held:
  std::future<Status> publish =
      std::async(std::launch::async, [&] { return publisher.Publish("t", "m3"); });
  ASSERT_TRUE(doneSoon(publish)) << "Publish waited for the disk";
  EXPECT_TRUE(publish.get());
  std::future<PublisherStats> stats =
      std::async(std::launch::async, [&] { return publisher.stats(); });
  ASSERT_TRUE(doneSoon(stats)) << "the stats waited for the disk";
  EXPECT_EQ(stats.get().published, 3u);

  // A Sync that comes now must not return before m1, m2 (in the held
  // flush) and m3 (in none yet) are on the disk.
  later = std::async(std::launch::async, [&] { return publisher.Sync(); });
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout)
      << "a Sync returned while the flush of its messages was held";
  gate.Open();
  ASSERT_TRUE(doneSoon(first));
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(doneSoon(later));
  EXPECT_TRUE(later.get());
  EXPECT_EQ(gate.entered(), 2) << "m3 needed a flush of its own";

  // A Sync whose messages the held flush covers waits for it, and flushes
  // nothing itself; one with nothing new returns at once.
  gate.Close();
  ASSERT_TRUE(publisher.Publish("t", "m4"));
  first = std::async(std::launch::async, [&] { return publisher.Sync(); });
  ASSERT_TRUE(gate.AwaitEntered(3));
  covered = std::async(std::launch::async, [&] { return publisher.Sync(); });
  EXPECT_EQ(covered.wait_for(200ms), std::future_status::timeout)
      << "a Sync returned while the flush of its message was held";
  gate.Open();
  ASSERT_TRUE(doneSoon(first));
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(doneSoon(covered));
  EXPECT_TRUE(covered.get());
  EXPECT_TRUE(publisher.Sync());
  EXPECT_EQ(gate.entered(), 3);
  publisher.Close(0ms);
}

TEST(PublisherFlushTest, TheBrokerIsReachedAndAcknowledgesWhileAFlushIsHeld) {
  if (!testing::HaveMosquitto()) {
    GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps)";
  }
  // The broker comes up while the flush of the messages spooled in its
  // absence is held: the sender connects, Paho's thread reports the
  // connection and the acknowledgements, and none of them waits for the
  // disk.
  TempDir dir;
  testing::Mosquitto broker(dir.path(), {});
  FlushGate gate;
  Result<std::unique_ptr<Publisher>> started =
      Publisher::Start(optionsFor(broker.url(), dir), [&gate] { gate.Pass(); });
  ASSERT_TRUE(started) << started.error().message();
  Publisher& publisher = **started;
  ASSERT_TRUE(publisher.Publish("plant/a", "m1"));
  ASSERT_TRUE(publisher.Publish("plant/a", "m2"));
  std::future<Status> sync = std::async(std::launch::async, [&] { return publisher.Sync(); });
  OpenOnExit open_on_exit{&gate};
  ASSERT_TRUE(gate.AwaitEntered(1));

  ASSERT_TRUE(broker.Start());
  std::future<bool> delivered = std::async(std::launch::async, [&] {
    return WaitUntil([&] { return publisher.stats().delivered == 2; }, 20s);
  });
  ASSERT_EQ(delivered.wait_for(25s), std::future_status::ready)
      << "the publisher's lock was held through the flush";
  EXPECT_TRUE(delivered.get()) << "the connection and the acknowledgements waited for the disk";
  EXPECT_EQ(gate.entered(), 1);
  gate.Open();
  ASSERT_TRUE(doneSoon(sync));
  EXPECT_TRUE(sync.get());
  publisher.Close(1s);
}

}  // namespace
}  // namespace linetally::mqtt
