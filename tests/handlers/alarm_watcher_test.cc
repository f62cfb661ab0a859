// The alarm watcher over a real collector, controller and session owner, on a
// fake device link and a fake clock: an alarm starts as the poll that shows
// its condition ends, or the moment its delay runs out, never at the next
// once-a-second look. Each case steps the clock off the whole seconds, so
// that a watcher that only looked every second would miss the moment.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "internal/collector/controller.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/alarm_routes.h"
#include "internal/sessions/registry.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_link.h"
#include "tests/common/fake_clock.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::handlers {
namespace {

using namespace std::chrono_literals;
using alarms::AlarmKind;
using testing::WaitUntil;

class AlarmWatcherTest : public ::testing::Test {
 protected:
  // Opens a session for a device of type `type` as a previous run left it,
  // starts the watcher with `rules`, hands it the controller's poll ends
  // as the program does, and then takes the session up: its first poll
  // begins at the clock's start.
  void start(const std::string& type, const alarms::AlarmRules& rules) {
    sessions::DeviceRecord open;
    open.ID = "dev-0000000a";
    open.IP = "127.0.0.1";
    open.Type = type;
    open.ConnectedAt = start_wall_;
    open.DataFile = "events-dev-0000000a.jsonl";
    sessions::State registry;
    registry.CurrentDevice = open;
    ASSERT_TRUE(sessions::persistState(dir_.path(), registry));
    store_ = storage::Store::New();
    controller_ = std::make_unique<collector::Controller>(store_.get(),
                                                          collector::LinkAndClock{&link_, &clock_});
    owner_ = std::make_unique<collector::SessionOwner>(store_.get(), controller_.get(), dir_.path(),
                                                       registry);
    alarms_ = std::make_unique<AlarmRoutes>(store_.get(), owner_.get(), dir_.path(), &clock_);
    alarms_->book().SetRules(rules);
    controller_->SetPollListener([this] { alarms_->Wake(); });
    alarms_->Start();
    // The watcher's first look, at an empty session, is done.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    owner_->Resume();
    ASSERT_TRUE(controller_->Running());
  }

  void TearDown() override {
    if (controller_) {
      // A poll that waits on the clock (a retry, a silent device) ends
      // only as the clock moves on.
      std::future<Status> stopped =
          std::async(std::launch::async, [this] { return controller_->Stop(60s); });
      while (stopped.wait_for(10ms) != std::future_status::ready) clock_.Advance(1s);
    }
    if (alarms_) alarms_->Stop();
    if (store_) (void)store_->Close();
  }

  // Moves the clock on by `span` once the collector and the watcher both
  // wait on it (each has finished what the last step gave it to do).
  void step(std::chrono::nanoseconds span) {
    ASSERT_TRUE(clock_.AwaitWaiters(2));
    clock_.Advance(span);
  }

  // The one alarm raised, once the watcher has raised it.
  std::optional<alarms::Alarm> raised() {
    if (!WaitUntil([&] { return alarms_->book().ActiveCount() == 1; })) return std::nullopt;
    return alarms_->book().Active().front();
  }

  Time wallAt(std::chrono::nanoseconds since_start) const {
    Time t = start_wall_;
    const int64_t nanos = t.nanos + since_start.count();
    t.seconds += nanos / 1'000'000'000;
    t.nanos = static_cast<int32_t>(nanos % 1'000'000'000);
    return t;
  }

  testing::FakeClock clock_;
  const Time start_wall_ = clock_.WallNow();
  testing::FakeLink link_{&clock_};
  testing::TempDir dir_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<collector::Controller> controller_;
  std::unique_ptr<collector::SessionOwner> owner_;
  std::unique_ptr<AlarmRoutes> alarms_;
};

alarms::AlarmRules offlineAfter(double seconds) {
  alarms::AlarmRules rules = alarms::DefaultRules();
  rules[AlarmKind::kDeviceOffline].figure = seconds;
  return rules;
}

TEST_F(AlarmWatcherTest, AFigureOutOfItsLimitRaisesAsItsPollEndsWithNoTimePassing) {
  // A signal at 90 % of the detection threshold: over the 80 % share, an
  // alarm at once.
  link_.Respond([](const lomadata::ConnectionConfig&, const std::vector<lomadata::CommandConfig>&) {
    lomadata::PollResult result;
    result.Success = true;
    result.Data =
        lomadata::PollData{{"general", {{"current_resultant", "90"}, {"threshold", "100"}}}};
    return result;
  });
  start("iq4", alarms::DefaultRules());
  std::optional<alarms::Alarm> alarm = raised();
  ASSERT_TRUE(alarm) << "the poll's figures were not judged when it ended";
  EXPECT_EQ(alarm->kind, AlarmKind::kSignalOverThreshold);
  EXPECT_EQ(alarm->started, start_wall_);
  EXPECT_EQ(clock_.Elapsed(), 0s);
}

TEST_F(AlarmWatcherTest, AnOfflineAlarmStartsTheMomentItsDelayRunsOut) {
  // Refused: the poll from 0 s ends at 2 s, after its retry; the device
  // has not answered since 0 s, and the 5 s delay ends at 5 s.
  link_.Refuse();
  start("iq4", offlineAfter(5));
  step(2s);
  step(2500ms);  // 4.5 s: a look, nothing due yet
  ASSERT_EQ(alarms_->book().ActiveCount(), 0) << "raised before its delay";
  step(500ms);
  std::optional<alarms::Alarm> alarm = raised();
  ASSERT_TRUE(alarm) << "the delay ran out unnoticed";
  EXPECT_EQ(alarm->kind, AlarmKind::kDeviceOffline);
  EXPECT_EQ(alarm->started, wallAt(5s));
  EXPECT_EQ(alarm->text.rfind("device not answering since ", 0), 0u) << alarm->text;
}

TEST_F(AlarmWatcherTest, ASilentDeviceIsOfflineTheMomentItsPollHasWaitedOneInterval) {
  // The poll from 10 s waits for its 30 s command deadline; the status
  // calls the device not answering (since 10 s) once it has waited longer
  // than the 10 s interval, when the 5 s delay is over already.
  link_.Answer(testing::IQ4PollData());
  start("iq4", offlineAfter(5));
  ASSERT_TRUE(WaitUntil([&] { return link_.finished() == 1; }));
  link_.Silent();
  step(10s);
  step(9500ms);  // 19.5 s: still within the interval
  ASSERT_EQ(alarms_->book().ActiveCount(), 0) << "raised while the poll was within its interval";
  step(500ms + 1ns);
  std::optional<alarms::Alarm> alarm = raised();
  ASSERT_TRUE(alarm) << "the waiting poll's turn went unnoticed";
  EXPECT_EQ(alarm->kind, AlarmKind::kDeviceOffline);
  EXPECT_EQ(alarm->started, wallAt(20s + 1ns));
}

}  // namespace
}  // namespace linetally::handlers
