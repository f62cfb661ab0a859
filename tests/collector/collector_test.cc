#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/collector/collector.h"
#include "internal/collector/controller.h"
#include "internal/collector/test_connection.h"
#include "internal/collector/tick_schedule.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_device.h"
#include "tests/collector/fake_link.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDevice;
using testing::FakeLink;
using testing::IQ4Answers;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitUntil;

std::vector<storage::Event> storedEvents(const storage::Store& store) {
  std::vector<storage::Event> events;
  for (const storage::StoredEventPtr& stored : store.Recent(0)) {
    std::optional<storage::Event> event = storage::DecodeEvent(stored->json);
    EXPECT_TRUE(event.has_value()) << stored->json;
    if (event) events.push_back(*event);
  }
  return events;
}

// A store attached to a fresh event file.
struct AttachedStore {
  TempDir dir;
  std::unique_ptr<storage::Store> store = storage::Store::New();
  AttachedStore() { EXPECT_TRUE(store->Rotate(dir.Join("data/events.jsonl"))); }
};

// Runs a collector on a thread of its own until the object goes away.
class RunningCollector {
 public:
  RunningCollector(Config cfg, storage::Store* store, LinkAndClock env = {})
      : collector_(New(std::move(cfg), store, env)),
        thread_([this](std::stop_token stop) { collector_->Run(stop); }) {}

 private:
  std::unique_ptr<Collector> collector_;
  std::jthread thread_;
};

TEST(TickScheduleTest, TicksAtFixedMultiplesWithOnePendingTickAtMost) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  struct Step {
    Clock::duration taken_at;   // when the tick is taken (after the previous poll)
    Clock::duration next_tick;  // the tick to wait for afterwards
  };
  // Interval 10: polls of varying length.
  const std::vector<Step> steps = {
      {10ns, 20ns},  // on time
      {20ns, 30ns},  // on time
      {35ns, 40ns},  // the poll from 20 to 35 passed tick 30: taken late, next stays 40
      {95ns, 100ns},  // a poll of 55 passed 40..90: one taken, 50..90 dropped
      {100ns, 110ns},
  };
  TickSchedule ticker(t0, 10ns);
  EXPECT_EQ(ticker.next(), t0 + 10ns);
  for (const Step& step : steps) {
    ticker.Take(t0 + step.taken_at);
    EXPECT_EQ(ticker.next(), t0 + step.next_tick) << "taken at " << step.taken_at.count();
  }
}

TEST(CollectorTest, DefaultsFillMembersThatAreZeroOrLess) {
  Collector defaults({.DeviceIP = "10.0.0.5", .DeviceType = "iq4", .Port = -1, .Interval = -1s,
                      .Timeout = 0s},
                     nullptr);
  EXPECT_EQ(defaults.config().Port, 10010);
  EXPECT_EQ(defaults.config().Interval, 10s);
  EXPECT_EQ(defaults.config().Timeout, 30s);
  Collector given({.DeviceIP = "10.0.0.5", .DeviceType = "cw3", .Port = 4001, .Interval = 3s,
                   .Timeout = 1s},
                  nullptr);
  EXPECT_EQ(given.config().Port, 4001);
  EXPECT_EQ(given.config().Interval, 3s);
  EXPECT_EQ(given.config().Timeout, 1s);
}

TEST(CollectorTest, SuccessfulIQ4PollAppendsGeneralAndContaminants) {
  LogCapture logs;
  FakeDevice device(IQ4Answers());
  AttachedStore attached;
  // The device over TCP; the clock a fake one that stands still, so a slow
  // machine cannot see a second tick.
  FakeClock clock;
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = device.port()},
                             attached.store.get(), {&TcpDeviceLink(), &clock});
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }, 60s));
  }
  std::vector<storage::Event> events = storedEvents(*attached.store);
  ASSERT_EQ(events.size(), 2u);  // one poll: the clock reached no second tick
  std::map<std::string, storage::Event> by_command;
  for (const storage::Event& event : events) by_command[event.Command] = event;
  ASSERT_TRUE(by_command.count("general") && by_command.count("contaminants"));

  const storage::Event& general = by_command["general"];
  EXPECT_TRUE(general.Success);
  EXPECT_EQ(general.DeviceIP, "127.0.0.1");
  EXPECT_TRUE(general.Error.empty());
  EXPECT_EQ(general.Timestamp.offset_seconds, 0);
  EXPECT_EQ(general.Timestamp.seconds, clock.WallNow().seconds);
  EXPECT_EQ(general.Data.at("head_type"), storage::DataValue("IQ4"));
  EXPECT_EQ(general.Data.at("product_name"), storage::DataValue("Biscuits & <Co>"));
  EXPECT_EQ(general.Data.at("accept_count"), storage::DataValue("1204"));
  EXPECT_EQ(general.Data.at("threshold"), storage::DataValue(""));
  EXPECT_EQ(general.Data.size(), 36u);

  const storage::Event& contaminants = by_command["contaminants"];
  EXPECT_TRUE(contaminants.Success);
  storage::EventData expected = {{"0", "2"}, {"1", "1"}, {"2", "0"}};
  EXPECT_EQ(contaminants.Data, expected);
  EXPECT_EQ(events[0].ID + 1, events[1].ID);

  // The start record names the address polled, the type label and the period.
  std::vector<std::string> starting = logs.Matching("msg=\"collector starting\"");
  ASSERT_EQ(starting.size(), 1u);
  std::string attrs = " address=127.0.0.1:" + std::to_string(device.port()) +
                      " type=\"Metal Detector (IQ4)\" interval=10s\n";
  EXPECT_TRUE(starting[0].ends_with(attrs)) << starting[0];
  EXPECT_TRUE(starting[0].find(" level=INFO msg=") != std::string::npos) << starting[0];
  EXPECT_EQ(logs.Matching("msg=\"collector stopped\"").size(), 1u);
  EXPECT_TRUE(logs.Matching("collector stopped")[0].ends_with("msg=\"collector stopped\"\n"));
}

// The collector's own behaviour over minutes, on a fake link and a fake
// clock: polls at the ticks, events stamped with the clock's time.
TEST(CollectorTest, PollsAtFixedTicksAndAPollLongerThanTheIntervalDelaysOneTickOnly) {
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  const Time t0 = clock.WallNow();
  RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4"}, attached.store.get(),
                           {&link, &clock});

  // Each step sets how long the polls that begin from then on take,
  // advances the clock and expects the polls that ended meanwhile, by the
  // clock's seconds since the start.
  const struct {
    std::chrono::seconds takes;
    std::chrono::seconds advance;
    std::vector<int> polls_ending_at;
  } steps[] = {
      {0s, 0s, {0}},        // the first poll at once
      {0s, 9s, {}},         // no tick yet
      {0s, 1s, {10}},       // the tick at 10
      {25s, 10s, {}},       // the poll that begins at 20 takes until 45
      {25s, 25s, {45}},     // it passed the ticks at 30 and 40: one is taken at once,
                            // and that poll takes until 70
      {0s, 25s, {70, 70}},  // it passed 50 and 60: one more poll at once
      {0s, 10s, {80}},      // back on the ticks
  };
  std::vector<int64_t> seen;  // the second of every poll so far
  int events = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    // The collector must be waiting (for a tick, or inside a poll that takes
    // time) before the answer changes: a poll that has begun keeps the
    // duration it began with.
    if (step.advance > 0s) {
      ASSERT_TRUE(clock.AwaitWaiters(1)) << "step " << i;
    }
    link.Answer(testing::IQ4PollData(), step.takes);
    if (step.advance > 0s) clock.Advance(step.advance);
    events += 2 * static_cast<int>(step.polls_ending_at.size());
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= events; })) << "step " << i;
    for (int second : step.polls_ending_at) seen.push_back(second);
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  std::vector<storage::Event> stored = storedEvents(*attached.store);
  ASSERT_EQ(stored.size(), 2 * seen.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].Timestamp.seconds - t0.seconds, seen[i / 2]) << "event " << i;
  }
  EXPECT_EQ(link.polls(), static_cast<int>(seen.size()));
}

TEST(CollectorTest, AFailedPollIsOneErrorEventWithItsTypeInBrackets) {
  FakeClock clock;
  FakeLink link(&clock);
  AttachedStore attached;
  const struct {
    lomadata::PollError error;
    std::string text;
  } cases[] = {
      {{lomadata::kErrorConnectionRefused,
        "failed to connect after 2 attempts: connection refused",
        2,
        {}},
       "[connection_refused] failed to connect after 2 attempts: connection refused"},
      {{lomadata::kErrorParse,
        "machine: insufficient fields: got 3, need at least 11",
        1,
        {"a", "b", "c"}},
       "[parse_error] machine: insufficient fields: got 3, need at least 11"},
      {{"", "no type", 1, {}}, "no type"},
  };
  link.Fail(cases[0].error, 2s);
  RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "cw3", .Checksum = true},
                           attached.store.get(), {&link, &clock});
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(i == 0 ? 2s : 10s);
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= static_cast<int>(i) + 1; }));
    if (i + 1 < std::size(cases)) link.Fail(cases[i + 1].error);
  }
  std::vector<storage::Event> events = storedEvents(*attached.store);
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Command, "error");
    EXPECT_FALSE(events[i].Success);
    EXPECT_TRUE(events[i].Data.empty());
    EXPECT_EQ(events[i].DeviceIP, "127.0.0.1");
    EXPECT_EQ(events[i].Error, cases[i].text);
  }
  // The poll's settings: two attempts 2 s apart, the 30 s deadline, the
  // session's checksum setting, at the default port.
  lomadata::ConnectionConfig config = link.last_config();
  EXPECT_EQ(config.Address, "127.0.0.1:10010");
  EXPECT_EQ(config.RetryCount, 2);
  EXPECT_EQ(config.RetryDelay, 2s);
  EXPECT_EQ(config.Timeout, 30s);
  EXPECT_TRUE(config.Checksum);
  EXPECT_FALSE(config.SendACK);
  EXPECT_EQ(link.last_device_id(), "collector-127.0.0.1");
}

TEST(CollectorTest, CW3PollWithFailingThirdCommandRecordsOnlyTheError) {
  std::vector<std::string> machine = {"machine=CW3", "CW-7", "31/01/2024", "14:30:45", "1", "0",
                                      "2.1", "1.0", "3", "4.5", "1"};
  std::vector<std::string> settings(16);
  settings[0] = "productsettings=12";
  settings[1] = "Flour 1kg";
  settings[10] = "true";
  settings[12] = "false";
  FakeDevice device([&](const std::string& command) -> std::optional<std::string> {
    if (command == "Machine?") return testing::JoinFields(machine);
    if (command == "ProductSettings?") return testing::JoinFields(settings);
    if (command == "CurrentStats?") return "not a stats answer";
    return std::nullopt;
  });
  AttachedStore attached;
  FakeClock clock;  // stands still: one poll only, however slow the machine
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "cw3", .Port = device.port()},
                             attached.store.get(), {&TcpDeviceLink(), &clock});
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 1; }, 60s));
  }
  EXPECT_EQ(device.commands(), 3);
  std::vector<storage::Event> events = storedEvents(*attached.store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Command, "error");
  EXPECT_TRUE(events[0].Error.starts_with("[parse_error] failed to parse current_stats response: "))
      << events[0].Error;
}

TEST(CollectorTest, DeviceTypeSelectsCommandSetExactly) {
  const struct {
    std::string type;
    std::vector<std::string> commands;
  } cases[] = {
      {"cw3", {"machine", "product_settings", "current_stats", "pack_weights", "last_batch"}},
      {"CW3", {"general", "contaminants"}},
      {"iq4", {"general", "contaminants"}},
      {"", {"general", "contaminants"}},
      {"cw3 ", {"general", "contaminants"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FakeLink link(&clock);
    AttachedStore attached;
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = c.type}, attached.store.get(),
                             {&link, &clock});
    ASSERT_TRUE(WaitUntil([&] { return link.finished() >= 1; }));
    EXPECT_EQ(link.last_commands(), c.commands) << "type \"" << c.type << "\"";
  }
}

TEST(CollectorTest, DetachedStoreWarnsPerPollAndKeepsPolling) {
  LogCapture logs;
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  std::unique_ptr<storage::Store> detached = storage::Store::New();
  RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4"}, detached.get(),
                           {&link, &clock});
  ASSERT_TRUE(WaitUntil([&] { return logs.Matching("failed to store events").size() >= 1; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return logs.Matching("failed to store events").size() >= 2; }));
  EXPECT_EQ(link.polls(), 2);
  std::vector<std::string> warnings = logs.Matching("failed to store events");
  EXPECT_NE(warnings[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("error=\"no active data file: call Rotate before Append\""),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find(" events=2"), std::string::npos) << warnings[0];
  EXPECT_EQ(detached->TotalCount(), 0);
}

TEST(CollectorTest, AnEventFileDeletedWhileRecordingIsMadeAgainAndLoggedAsAnError) {
  LogCapture logs;
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  attached.store->SetFileCheckInterval(std::chrono::nanoseconds::zero());
  const std::string path = attached.store->FilePath();
  if (!testing::OpenFilesCanBeDeletedAndReplaced(platform::DirName(path))) {
    GTEST_SKIP() << "this system keeps an open file's name after a delete or refuses to replace it";
  }
  RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4"}, attached.store.get(),
                           {&link, &clock});
  ASSERT_TRUE(WaitUntil([&] { return attached.store->TotalCount() >= 2; }));
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return !logs.Matching("event file was deleted or replaced").empty(); }));
  std::vector<std::string> errors = logs.Matching("event file was deleted or replaced");
  EXPECT_NE(errors[0].find("level=ERROR"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("path=" + path), std::string::npos) << errors[0];
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(CollectorTest, IPv6DeviceAddressesAreBracketed) {
  EXPECT_EQ(DeviceAddress("192.168.1.50", 10010), "192.168.1.50:10010");
  EXPECT_EQ(DeviceAddress("line3-cw3", 10020), "line3-cw3:10020");
  EXPECT_EQ(DeviceAddress("::1", 10010), "[::1]:10010");
  EXPECT_EQ(DeviceAddress("fe80::1", 10010), "[fe80::1]:10010");
}

TEST(ControllerTest, StartTwiceIsRefusedAndTheFirstCollectorKeepsPolling) {
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  Controller controller(attached.store.get(), {&link, &clock});
  EXPECT_FALSE(controller.Running());
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", 4001));
  EXPECT_TRUE(controller.Running());
  Status second = controller.Start("127.0.0.1", "cw3", 4001);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "collector already running");
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 4; }));
  EXPECT_TRUE(controller.Running());
  EXPECT_EQ(link.polls(), 2);  // the refused CW3 start polled nothing
  EXPECT_EQ(link.last_config().Address, "127.0.0.1:4001");
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_FALSE(controller.Running());
}

TEST(ControllerTest, StopOnAStoppedControllerSucceedsAndLogsNothing) {
  LogCapture logs;
  std::unique_ptr<storage::Store> store = storage::Store::New();
  Controller controller(store.get());
  EXPECT_TRUE(controller.Stop(0s));
  EXPECT_TRUE(controller.Stop(-5s));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(ControllerTest, StopWakesTheCollectorBetweenPolls) {
  LogCapture logs;
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  Controller controller(attached.store.get(), {&link, &clock});
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));
  // The collector now waits for its tick, which never comes on this clock
  // unless the test advances it; the stop must not wait for it.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_EQ(logs.Matching("collector stopped").size(), 1u);
  EXPECT_TRUE(logs.Matching("did not exit").empty());
  EXPECT_EQ(clock.Elapsed(), 0s);
}

// Whoever judges the line by its polls is told as each poll is over, with
// the poll's result already in the status and its events in the store, and
// once more when the collector has ended.
TEST(ControllerTest, ThePollListenerHearsEachPollAfterItsEventsAndTheRunsEnd) {
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  AttachedStore attached;
  Controller controller(attached.store.get(), {&link, &clock});
  struct Heard {
    int64_t events;
    std::optional<DeviceState> state;
  };
  std::mutex mu;
  std::vector<Heard> heard;
  controller.SetPollListener([&] {
    std::optional<DeviceStatusReport> report = controller.ReportDeviceStatus();
    std::lock_guard lock(mu);
    heard.push_back(
        {attached.store->TotalCount(), report ? std::optional(report->state) : std::nullopt});
  });
  auto heard_count = [&] {
    std::lock_guard lock(mu);
    return heard.size();
  };
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return heard_count() == 1; }));
  link.Refuse();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s);  // the second poll: refused, then its retry after 2 s
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return heard_count() == 2; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(controller.Stop(2s));

  std::lock_guard lock(mu);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].events, 2) << "told before the answers were stored";
  EXPECT_EQ(heard[0].state, DeviceState::kOnline);
  EXPECT_EQ(heard[1].events, 3) << "told before the error event was stored";
  EXPECT_EQ(heard[1].state, DeviceState::kNotAnswering);
  // The last word comes from the ending thread, while the controller still
  // counts it as running: its status no longer says it polls.
  EXPECT_EQ(heard[2].state, DeviceState::kNoData);
}

// A stop that comes during a poll lets the poll finish within the wait, and
// its events go to the session being closed.
TEST(ControllerTest, StopDuringAPollKeepsThatPollsEvents) {
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData(), 1500ms);
  AttachedStore attached;
  Controller controller(attached.store.get(), {&link, &clock});
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the poll, until 1.5 s
  std::future<Status> stopped = std::async(std::launch::async, [&] { return controller.Stop(2s); });
  ASSERT_TRUE(clock.AwaitWaiters(2));  // and the stop, until 2 s
  clock.Advance(1500ms);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(attached.store->TotalCount(), 2);
}

TEST(ControllerTest, StopTimeoutDropsTheLateEventsAndAllowsANewStart) {
  LogCapture logs;
  FakeClock clock;
  FakeLink link(&clock);
  link.Answer(testing::IQ4PollData());
  link.HoldNextPoll();
  AttachedStore attached;
  Controller controller(attached.store.get(), {&link, &clock});
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return link.polls() == 1; }));

  // The stop waits 2 s of the clock for a poll that does not end.
  std::future<Status> stopping =
      std::async(std::launch::async, [&] { return controller.Stop(2s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1999ms);
  EXPECT_EQ(stopping.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  Status stopped = stopping.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  EXPECT_FALSE(controller.Running());
  std::vector<std::string> warning = logs.Matching("collector did not exit within timeout");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_TRUE(warning[0].ends_with(" timeout=2s\n")) << warning[0];

  // The old collector is still inside its poll. A new session starts.
  ASSERT_TRUE(attached.store->Rotate(attached.dir.Join("data/next.jsonl")));
  ASSERT_TRUE(controller.Start("127.0.0.2", "iq4", 0));
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));

  // The held poll ends now; the old collector must store nothing.
  link.Release();
  ASSERT_TRUE(WaitUntil([&] { return logs.Matching("collector stopped").size() >= 1; }));
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_EQ(logs.Matching("collector stopped").size(), 2u);
  EXPECT_EQ(attached.store->TotalCount(), 2);
  for (const storage::Event& event : storedEvents(*attached.store)) {
    EXPECT_EQ(event.DeviceIP, "127.0.0.2");
  }
}

// The connection test's texts for the user, from each kind of outcome.
TEST(TestConnectionTest, TheUserTextForEachOutcome) {
  FakeClock clock;
  FakeLink link(&clock);
  auto failing = [](std::string type, std::string message) {
    return lomadata::PollError{std::move(type), std::move(message), 1, {}};
  };
  const std::string at = "127.0.0.1:4001";
  const struct {
    const char* name;
    std::optional<lomadata::PollError> error;  // none: the device answers
    std::string text;                          // empty: success
  } cases[] = {
      {"answers", std::nullopt, ""},
      {"refused", failing(lomadata::kErrorConnectionRefused, "dial tcp: connection refused"),
       "connection refused at " + at +
           ". Check that the device is powered on and the port matches its network settings"},
      {"unreachable", failing(lomadata::kErrorConnectionTimeout, "dial tcp: i/o timeout"),
       "connection timed out reaching " + at +
           ". Make sure your computer is on the same network as the device and the IP address "
           "is correct"},
      {"silent", failing(lomadata::kErrorProtocol, "failed to send general command: i/o timeout"),
       "could not communicate with device at " + at +
           ": failed to send general command: i/o timeout"},
      {"garbled", failing(lomadata::kErrorParse, "failed to parse general response: no STX"),
       "could not communicate with device at " + at +
           ": failed to parse general response: no STX. Check that the device type is right."},
  };
  for (const auto& c : cases) {
    if (c.error) {
      link.Fail(*c.error);
    } else {
      link.Answer(testing::IQ4PollData());
    }
    bool checksum = true;
    Status tested = TestConnection("127.0.0.1", 4001, "iq4", &checksum, link);
    if (c.text.empty()) {
      EXPECT_TRUE(tested) << c.name << ": " << tested.error().message();
    } else {
      ASSERT_FALSE(tested) << c.name;
      EXPECT_EQ(tested.error().message(), c.text) << c.name;
    }
    EXPECT_FALSE(checksum) << c.name;
    // One attempt, 5 s for each, no checksum, the whole command set.
    lomadata::ConnectionConfig config = link.last_config();
    EXPECT_EQ(config.Address, at) << c.name;
    EXPECT_EQ(config.RetryCount, 1) << c.name;
    EXPECT_EQ(config.Timeout, 5s) << c.name;
    EXPECT_FALSE(config.Checksum) << c.name;
    EXPECT_EQ(link.last_commands(), (std::vector<std::string>{"general", "contaminants"}))
        << c.name;
    EXPECT_EQ(link.last_device_id(), "test-127.0.0.1") << c.name;
  }
  EXPECT_EQ(link.polls(), static_cast<int>(std::size(cases)));

  // A failure without an error says only that the device was not reached.
  link.Respond([](const lomadata::ConnectionConfig&, const std::vector<lomadata::CommandConfig>&) {
    return lomadata::PollResult{};
  });
  bool checksum = false;
  Status unreached = TestConnection("127.0.0.1", 4001, "iq4", &checksum, link);
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().message(), "could not reach device at " + at);
}

// A CW3 that wants checksums answers a plain poll with a bare NAK (a parse
// error): the test tries once more with checksums, and only then.
TEST(TestConnectionTest, ACW3ThatWantsChecksumsIsFoundOut) {
  FakeClock clock;
  FakeLink link(&clock);
  const struct {
    const char* name;
    std::string type;
    bool answers_plain;
    bool answers_checksum;
    const char* plain_error_type;
    int polls;
    bool ok;
    bool checksum;
  } cases[] = {
      {"plain CW3", "cw3", true, false, "", 1, true, false},
      {"checksum CW3", "cw3", false, true, lomadata::kErrorParse, 2, true, true},
      {"IQ4 is not tried with checksums", "iq4", false, true, lomadata::kErrorParse, 1, false,
       false},
      {"silent CW3 is not tried again", "cw3", false, true, lomadata::kErrorProtocol, 1, false,
       false},
      {"neither way", "cw3", false, false, lomadata::kErrorParse, 2, false, false},
  };
  for (const auto& c : cases) {
    int polls = 0;
    link.Respond(
        [&](const lomadata::ConnectionConfig& config, const std::vector<lomadata::CommandConfig>&) {
          ++polls;
          lomadata::PollResult result;
          if (config.Checksum ? c.answers_checksum : c.answers_plain) {
            result.Success = true;
            result.Data.emplace();
          } else {
            result.Error = lomadata::PollError{c.plain_error_type, "plain poll failed", 1, {}};
          }
          return result;
        });
    bool checksum = !c.checksum;
    Status tested = TestConnection("127.0.0.1", 0, c.type, &checksum, link);
    EXPECT_EQ(static_cast<bool>(tested), c.ok) << c.name;
    EXPECT_EQ(checksum, c.checksum) << c.name;
    EXPECT_EQ(polls, c.polls) << c.name;
    if (!c.ok) {
      // An unreadable answer is followed by the device-type hint.
      const std::string hint = c.plain_error_type == lomadata::kErrorParse
                                   ? ". Check that the device type is right."
                                   : "";
      EXPECT_EQ(tested.error().message(),
                "could not communicate with device at 127.0.0.1:10010: plain poll failed" + hint)
          << c.name;
    }
  }
}

// The real link: a device on a TCP port, one that refuses, and an address
// that cannot be dialled at all (no packet leaves the machine).
TEST(TestConnectionTest, OverTcp) {
  FakeDevice iq4(IQ4Answers());
  EXPECT_TRUE(TestConnection("127.0.0.1", iq4.port(), "iq4"));
  EXPECT_EQ(iq4.commands(), 2);

  const int closed = testing::PickFreePort();
  Status refused = TestConnection("127.0.0.1", closed, "iq4");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "connection refused at 127.0.0.1:" + std::to_string(closed) + ". "))
      << refused.error().message();

  Status failed = TestConnection("127.0.0.1", 70000, "iq4");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("connection timed out reaching 127.0.0.1:70000. "))
      << failed.error().message();
}

}  // namespace
}  // namespace linetally::collector
