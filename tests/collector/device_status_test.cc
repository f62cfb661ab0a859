// The device status over the sequences a line sees (a port closed, a device
// that goes silent with its connection open, one that answers again, a
// program restarted, a collector stopped), on a fake clock: minutes of
// polling in milliseconds.

#include "internal/collector/device_status.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collector/controller.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_link.h"
#include "tests/common/fake_clock.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeLink;
using testing::WaitUntil;

constexpr int64_t kStart = 1782327440;  // the fake clock's wall time at 0

// What the collector tells the status at one moment of a sequence.
enum class Poll { kNone, kBegins, kAnswers, kFails, kRunEnds };

struct Step {
  double at;  // seconds since the start of the sequence
  Poll poll;
  DeviceState state;         // the report after the step
  std::optional<int> since;  // seconds since the start; none: no "since"
};

struct Sequence {
  const char* name;
  PollHistory before;
  std::vector<Step> steps;
};

Time at(int seconds) { return Time{kStart + seconds, 0, 0}; }

TEST(DeviceStatusTest, Sequences) {
  using enum DeviceState;
  PollHistory failing_before;  // the last run ended with the device not answering
  failing_before.newest_result = at(-30);
  failing_before.last_answer = at(-100);
  failing_before.failing_since = at(-90);
  failing_before.error = "[connection_refused] refused";
  PollHistory answering_before;
  answering_before.newest_result = at(-50);
  answering_before.last_answer = at(-50);

  const Sequence sequences[] = {
      {"a new session's device answers",
       {},
       {{0, Poll::kNone, kWaiting, {}},
        {0, Poll::kBegins, kWaiting, {}},
        {9, Poll::kNone, kWaiting, {}},
        {9.5, Poll::kAnswers, kOnline, {}},
        {10, Poll::kBegins, kOnline, {}},
        {10.2, Poll::kAnswers, kOnline, {}}}},
      {"port closed: every poll refused after its retries",
       {},
       {{0, Poll::kBegins, kWaiting, {}},
        {0.1, Poll::kAnswers, kOnline, {}},
        {10, Poll::kBegins, kOnline, {}},
        {12, Poll::kFails, kNotAnswering, 10},
        {20, Poll::kBegins, kNotAnswering, 10},
        {22, Poll::kFails, kNotAnswering, 10},
        {30, Poll::kBegins, kNotAnswering, 10},
        {31, Poll::kNone, kNotAnswering, 10}}},
      {"silent: the poll waits for the 30 s deadline, the status does not",
       {},
       {{0, Poll::kBegins, kWaiting, {}},
        {0.1, Poll::kAnswers, kOnline, {}},
        {10, Poll::kBegins, kOnline, {}},
        {19, Poll::kNone, kOnline, {}},
        {20, Poll::kNone, kOnline, {}},  // waited one interval, not longer
        {20.001, Poll::kNone, kNotAnswering, 10},
        {39, Poll::kNone, kNotAnswering, 10},
        {40, Poll::kFails, kNotAnswering, 10},
        {40, Poll::kBegins, kNotAnswering, 10},
        {55, Poll::kNone, kNotAnswering, 10},
        {70, Poll::kFails, kNotAnswering, 10}}},
      {"answers again",
       {},
       {{0, Poll::kBegins, kWaiting, {}},
        {30, Poll::kFails, kNotAnswering, 0},
        {30, Poll::kBegins, kNotAnswering, 0},
        {30.5, Poll::kAnswers, kOnline, {}},
        {40, Poll::kBegins, kOnline, {}},
        {45, Poll::kFails, kNotAnswering, 40},  // a new run of failures, a new "since"
        {50, Poll::kBegins, kNotAnswering, 40},
        {50.1, Poll::kAnswers, kOnline, {}}}},
      {"restarted while the device did not answer: the old since is kept",
       failing_before,
       {{0, Poll::kNone, kNoData, -30},
        {0, Poll::kBegins, kNoData, -30},
        {10.5, Poll::kNone, kNotAnswering, -90},
        {30, Poll::kFails, kNotAnswering, -90},
        {30, Poll::kBegins, kNotAnswering, -90},
        {30.2, Poll::kAnswers, kOnline, {}}}},
      {"restarted while the device answered",
       answering_before,
       {{0, Poll::kBegins, kNoData, -50},
        {0.2, Poll::kAnswers, kOnline, {}},
        {10, Poll::kBegins, kOnline, {}},
        {12, Poll::kFails, kNotAnswering, 10}}},
      {"collector stopped",
       {},
       {{0, Poll::kBegins, kWaiting, {}},
        {0.3, Poll::kAnswers, kOnline, {}},
        {5, Poll::kRunEnds, kNoData, 0},
        {500, Poll::kNone, kNoData, 0}}},
      {"collector stopped during a poll before any result",
       {},
       {{0, Poll::kBegins, kWaiting, {}}, {1, Poll::kRunEnds, kNoData, {}}}},
  };

  for (const Sequence& sequence : sequences) {
    FakeClock clock(at(0));
    DeviceStatus status(&clock, 10s, sequence.before);
    double now = 0;
    for (const Step& step : sequence.steps) {
      const std::string where = std::string(sequence.name) + " at " + std::to_string(step.at);
      clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(step.at - now)));
      now = step.at;
      switch (step.poll) {
        case Poll::kNone:
          break;
        case Poll::kBegins:
          status.PollBegan();
          break;
        case Poll::kAnswers:
          status.PollEnded(true, "");
          break;
        case Poll::kFails:
          status.PollEnded(false, "[protocol_error] no answer");
          break;
        case Poll::kRunEnds:
          status.RunEnded();
          break;
      }
      DeviceStatusReport report = status.Report();
      EXPECT_EQ(DeviceStateName(report.state), DeviceStateName(step.state)) << where;
      EXPECT_EQ(report.since.has_value(), step.since.has_value()) << where;
      if (report.since && step.since) {
        EXPECT_EQ(report.since->seconds, kStart + *step.since) << where;
      }
      EXPECT_EQ(report.interval, 10s) << where;
      EXPECT_EQ(report.checked_at, clock.WallNow()) << where;
    }
  }
}

TEST(DeviceStatusTest, TheReportCarriesTheNewestAnswerAndTheFailureText) {
  FakeClock clock(at(0));
  DeviceStatus status(&clock, 10s);
  status.PollBegan();
  clock.Advance(500ms);
  status.PollEnded(true, "");
  EXPECT_EQ(status.Report().last_answer, (Time{kStart, 500'000'000, 0}));
  EXPECT_EQ(status.Report().error, "");

  clock.Advance(9500ms);
  status.PollBegan();
  clock.Advance(11s);  // still waiting: no failure text yet
  EXPECT_EQ(status.Report().state, DeviceState::kNotAnswering);
  EXPECT_EQ(status.Report().error, "");
  clock.Advance(19s);
  status.PollEnded(false, "[protocol_error] failed to send general command: i/o timeout");
  DeviceStatusReport report = status.Report();
  EXPECT_EQ(report.error, "[protocol_error] failed to send general command: i/o timeout");
  EXPECT_EQ(report.last_answer, (Time{kStart, 500'000'000, 0}));
  EXPECT_EQ(report.since, at(10));
}

// Only a poll that keeps waiting turns the state with nothing reported:
// the report says when, to the nanosecond, so that a watcher need not look
// again and again.
TEST(DeviceStatusTest, TheReportSaysWhenAWaitingPollTurnsItNotAnswering) {
  FakeClock clock(at(0));
  DeviceStatus status(&clock, 10s);
  EXPECT_FALSE(status.Report().turns_at) << "no poll runs";
  status.PollBegan();
  const Clock::TimePoint began = clock.Now();
  clock.Advance(500ms);
  status.PollEnded(true, "");
  EXPECT_FALSE(status.Report().turns_at) << "a poll's end is reported, not waited for";

  clock.Advance(9500ms);
  status.PollBegan();
  DeviceStatusReport waiting = status.Report();
  ASSERT_TRUE(waiting.turns_at);
  EXPECT_EQ(*waiting.turns_at, began + 20s + 1ns);
  clock.Advance(10s);
  EXPECT_EQ(status.Report().state, DeviceState::kOnline);
  clock.Advance(1ns);
  DeviceStatusReport turned = status.Report();
  EXPECT_EQ(turned.state, DeviceState::kNotAnswering);
  EXPECT_FALSE(turned.turns_at) << "it has turned already";

  status.RunEnded();
  EXPECT_FALSE(status.Report().turns_at);
}

storage::StoredEventPtr stored(int64_t id, int seconds, bool success,
                               const std::string& error = "") {
  storage::Event event;
  event.ID = id;
  event.Timestamp = at(seconds);
  event.DeviceIP = "127.0.0.1";
  event.Command = success ? "general" : "error";
  event.Success = success;
  event.Error = error;
  auto stored = std::make_shared<storage::StoredEvent>();
  stored->id = id;
  storage::AppendEventJSON(&stored->json, event);
  return stored;
}

TEST(DeviceStatusTest, HistoryFromTheRecordedEvents) {
  const struct {
    const char* name;
    std::vector<storage::StoredEventPtr> ring;
    std::optional<int> newest, answer, failing;
    std::string error;
  } cases[] = {
      {"empty", {}, {}, {}, {}, ""},
      {"answering",
       {stored(1, 0, false, "x"), stored(2, 10, true), stored(3, 10, true)},
       10,
       10,
       {},
       ""},
      // The first unanswered poll was due one interval after the answer.
      {"failing after an answer",
       {stored(1, 0, true), stored(2, 12, false, "first"), stored(3, 22, false, "second")},
       22,
       0,
       10,
       "second"},
      {"failing at once after an answer",
       {stored(1, 0, true), stored(2, 4, false, "first"), stored(3, 14, false, "second")},
       14,
       0,
       4,
       "second"},
      {"failing all along", {stored(1, 2, false, "a"), stored(2, 12, false, "b")}, 12, {}, 2, "b"},
  };
  for (const auto& c : cases) {
    PollHistory history = ReadPollHistory(c.ring, 10s);
    EXPECT_EQ(history.newest_result, c.newest ? std::optional(at(*c.newest)) : std::nullopt)
        << c.name;
    EXPECT_EQ(history.last_answer, c.answer ? std::optional(at(*c.answer)) : std::nullopt)
        << c.name;
    EXPECT_EQ(history.failing_since, c.failing ? std::optional(at(*c.failing)) : std::nullopt)
        << c.name;
    EXPECT_EQ(history.error, c.error) << c.name;
  }
}

// A store attached to a fresh event file.
struct AttachedStore {
  testing::TempDir dir;
  std::unique_ptr<storage::Store> store = storage::Store::New();
  AttachedStore() { EXPECT_TRUE(store->Rotate(dir.Join("data/events.jsonl"))); }
};

// The real collector and controller against a device that goes silent with
// its connection open, then answers again, with a program restart in the
// middle: the status read every second never goes back and forth, and its
// "since" never moves within a run of unanswered polls.
TEST(DeviceStatusTest, ASilentDeviceThroughTheCollectorSecondBySecond) {
  FakeClock clock(at(0));
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  auto controller = std::make_unique<Controller>(attached.store.get(), LinkAndClock{&link, &clock});
  ASSERT_TRUE(controller->Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return link.finished() == 1; }));
  ASSERT_TRUE(
      WaitUntil([&] { return controller->ReportDeviceStatus()->state == DeviceState::kOnline; }));
  link.Silent();

  // Second by second: what the status says, as "state@since".
  std::vector<std::string> seen;
  auto watch = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock.AwaitWaiters(1));
      clock.Advance(1s);
      std::optional<DeviceStatusReport> report = controller->ReportDeviceStatus();
      ASSERT_TRUE(report);
      std::string entry(DeviceStateName(report->state));
      if (report->since) entry += "@" + std::to_string(report->since->seconds - kStart);
      if (seen.empty() || seen.back() != entry) seen.push_back(entry);
    }
  };
  watch(95);  // polls at 10 (fails at 40), 40 (fails at 70), 70 (fails at 100)
  ASSERT_TRUE(WaitUntil([&] { return link.finished() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"online", "not_answering@10"}));
  std::optional<DeviceStatusReport> failing = controller->ReportDeviceStatus();
  EXPECT_NE(failing->error.find("i/o timeout"), std::string::npos) << failing->error;

  // The program stops while a poll waits for the silent device, and starts
  // again on the same event file.
  std::future<Status> stopping =
      std::async(std::launch::async, [&] { return controller->Stop(2s); });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  clock.Advance(2s);  // 97 s: the poll from 70 still waits, until 100
  EXPECT_FALSE(stopping.get());
  EXPECT_FALSE(controller->ReportDeviceStatus());
  ASSERT_TRUE(attached.store->Rotate(attached.store->FilePath()));
  Controller restarted(attached.store.get(), LinkAndClock{&link, &clock});
  ASSERT_TRUE(restarted.Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return link.polls() == 5; }));  // the new run's first, until 127
  seen.clear();
  controller = nullptr;
  auto watch_restarted = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock.AwaitWaiters(1));
      std::optional<DeviceStatusReport> report = restarted.ReportDeviceStatus();
      ASSERT_TRUE(report);
      std::string entry(DeviceStateName(report->state));
      if (report->since) entry += "@" + std::to_string(report->since->seconds - kStart);
      if (seen.empty() || seen.back() != entry) seen.push_back(entry);
      clock.Advance(1s);
    }
  };
  watch_restarted(15);  // to 112
  link.Answer(testing::IQ4PollData());
  watch_restarted(20);  // the poll from 97 fails at 127, the next answers at once
  ASSERT_TRUE(
      WaitUntil([&] { return restarted.ReportDeviceStatus()->state == DeviceState::kOnline; }));
  // No data since the newest recorded result (the failure at 70) until the
  // new run's first poll has waited an interval; then not answering since
  // the poll due one interval after the last answer, as before the restart.
  EXPECT_EQ(seen, (std::vector<std::string>{"no_data@70", "not_answering@10", "online"}));
  EXPECT_TRUE(restarted.Stop(2s));
}

}  // namespace
}  // namespace linetally::collector
