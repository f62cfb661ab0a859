#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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
#include "tests/common/files.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::IQ4Answers;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitUntil;

std::vector<storage::Event> StoredEvents(const storage::Store& store) {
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
  RunningCollector(Config cfg, storage::Store* store)
      : collector_(New(std::move(cfg), store)),
        thread_([this](std::stop_token stop) { collector_->Run(stop); }) {}

 private:
  std::unique_ptr<Collector> collector_;
  std::jthread thread_;
};

TEST(TickScheduleTest, TicksAtFixedMultiplesWithOnePendingTickAtMost) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  struct Step {
    Clock::duration takenAt;  // when the tick is taken (after the previous poll)
    Clock::duration nextTick;  // the tick to wait for afterwards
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
    ticker.Take(t0 + step.takenAt);
    EXPECT_EQ(ticker.next(), t0 + step.nextTick) << "taken at " << step.takenAt.count();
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
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = device.port()},
                             attached.store.get());
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));
  }
  std::vector<storage::Event> events = StoredEvents(*attached.store);
  ASSERT_EQ(events.size(), 2u);  // one poll: the 10 s ticker had no second tick
  std::map<std::string, storage::Event> byCommand;
  for (const storage::Event& event : events) byCommand[event.Command] = event;
  ASSERT_TRUE(byCommand.count("general") && byCommand.count("contaminants"));

  const storage::Event& general = byCommand["general"];
  EXPECT_TRUE(general.Success);
  EXPECT_EQ(general.DeviceIP, "127.0.0.1");
  EXPECT_TRUE(general.Error.empty());
  EXPECT_EQ(general.Timestamp.offset_seconds, 0);
  EXPECT_LE(std::abs(general.Timestamp.seconds - Time::Now().seconds), 60);
  EXPECT_EQ(general.Data.at("head_type"), storage::DataValue("IQ4"));
  EXPECT_EQ(general.Data.at("product_name"), storage::DataValue("Biscuits & <Co>"));
  EXPECT_EQ(general.Data.at("accept_count"), storage::DataValue("1204"));
  EXPECT_EQ(general.Data.at("threshold"), storage::DataValue(""));
  EXPECT_EQ(general.Data.size(), 36u);

  const storage::Event& contaminants = byCommand["contaminants"];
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

TEST(CollectorTest, RefusedDeviceGivesOneErrorEventPerPoll) {
  AttachedStore attached;
  const int port = testing::PickFreePort();
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = port},
                             attached.store.get());
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 1; }));
  }
  std::vector<storage::Event> events = StoredEvents(*attached.store);
  ASSERT_EQ(events.size(), 1u);
  const storage::Event& event = events[0];
  EXPECT_EQ(event.Command, "error");
  EXPECT_FALSE(event.Success);
  EXPECT_TRUE(event.Data.empty());
  EXPECT_EQ(event.DeviceIP, "127.0.0.1");
  const std::string prefix = "[connection_refused] ";
  EXPECT_TRUE(event.Error.starts_with(prefix)) << event.Error;
  EXPECT_NE(event.Error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << event.Error;
  EXPECT_NE(event.Error.find("connection refused"), std::string::npos) << event.Error;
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
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "cw3", .Port = device.port()},
                             attached.store.get());
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 1; }));
  }
  EXPECT_EQ(device.commands(), 3);
  std::vector<storage::Event> events = StoredEvents(*attached.store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Command, "error");
  EXPECT_TRUE(events[0].Error.starts_with("[parse_error] failed to parse current_stats response: "))
      << events[0].Error;
}

TEST(CollectorTest, DeviceTypeSelectsCommandSetExactly) {
  const struct {
    std::string type;
    std::string firstCommand;
  } cases[] = {{"cw3", "Machine?"}, {"CW3", "10C"}, {"iq4", "10C"}, {"", "10C"}, {"cw3 ", "10C"}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::string first;
    FakeDevice device([&](const std::string& command) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (first.empty()) first = command;
      return std::nullopt;
    });
    AttachedStore attached;
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = c.type, .Port = device.port()},
                             attached.store.get());
    ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 1; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(first, c.firstCommand) << "type \"" << c.type << "\"";
  }
}

TEST(CollectorTest, DetachedStoreWarnsPerPollAndKeepsPolling) {
  LogCapture logs;
  FakeDevice device(IQ4Answers());
  std::unique_ptr<storage::Store> detached = storage::Store::New();
  {
    RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = device.port(),
                              .Interval = 20ms},
                             detached.get());
    ASSERT_TRUE(WaitUntil([&] { return logs.Matching("failed to store events").size() >= 2; }));
  }
  EXPECT_GE(device.connections(), 2);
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
  FakeDevice device(IQ4Answers());
  AttachedStore attached;
  attached.store->SetFileCheckInterval(std::chrono::nanoseconds::zero());
  const std::string path = attached.store->FilePath();
  if (!testing::OpenFilesCanBeDeletedAndReplaced(platform::DirName(path))) {
    GTEST_SKIP() << "this system keeps an open file's name after a delete or refuses to replace it";
  }
  RunningCollector running({.DeviceIP = "127.0.0.1", .DeviceType = "iq4", .Port = device.port(),
                            .Interval = 20ms},
                           attached.store.get());
  ASSERT_TRUE(WaitUntil([&] { return attached.store->TotalCount() >= 2; }));
  ASSERT_TRUE(std::filesystem::remove(path));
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
  FakeDevice device(IQ4Answers());
  AttachedStore attached;
  Controller controller(attached.store.get());
  EXPECT_FALSE(controller.Running());
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", device.port()));
  EXPECT_TRUE(controller.Running());
  Status second = controller.Start("127.0.0.1", "cw3", device.port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "collector already running");
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));
  EXPECT_TRUE(controller.Running());
  for (const storage::Event& event : StoredEvents(*attached.store)) {
    EXPECT_NE(event.Command, "machine");  // the refused CW3 start polled nothing
  }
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
  FakeDevice device(IQ4Answers());
  AttachedStore attached;
  Controller controller(attached.store.get());
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", device.port()));
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));
  // The collector now waits for its 10 s tick; a stop must not wait for it.
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_EQ(logs.Matching("collector stopped").size(), 1u);
  EXPECT_TRUE(logs.Matching("did not exit").empty());
}

// A stop that comes during a poll lets the poll finish within the wait, and
// its events go to the session being closed.
TEST(ControllerTest, StopDuringAPollKeepsThatPollsEvents) {
  FakeDevice slowDevice([](const std::string& command) -> std::optional<std::string> {
    std::this_thread::sleep_for(200ms);
    if (command == "10C") return testing::IQ4GeneralPayload();
    return testing::IQ4ContaminantsPayload();
  });
  AttachedStore attached;
  Controller controller(attached.store.get());
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", slowDevice.port()));
  ASSERT_TRUE(WaitUntil([&] { return slowDevice.commands() >= 1; }));
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_EQ(attached.store->TotalCount(), 2);
}

TEST(ControllerTest, StopTimeoutDropsTheLateEventsAndAllowsANewStart) {
  LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  bool release = false;
  FakeDevice slowDevice([&](const std::string& command) -> std::optional<std::string> {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    if (command == "10C") return testing::IQ4GeneralPayload();
    return testing::IQ4ContaminantsPayload();
  });
  AttachedStore attached;
  Controller controller(attached.store.get());
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", slowDevice.port()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; }));
  }

  Status stopped = controller.Stop(50ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  EXPECT_FALSE(controller.Running());
  std::vector<std::string> warning = logs.Matching("collector did not exit within timeout");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_TRUE(warning[0].ends_with(" timeout=50ms\n")) << warning[0];

  // The old collector is still inside its poll. A new session starts.
  FakeDevice nextDevice(IQ4Answers());
  ASSERT_TRUE(attached.store->Rotate(attached.dir.Join("data/next.jsonl")));
  ASSERT_TRUE(controller.Start("127.0.0.1", "iq4", nextDevice.port()));
  ASSERT_TRUE(WaitUntil([&] { return attached.store->Count() >= 2; }));

  // The slow device answers now; the old collector must store nothing.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return logs.Matching("collector stopped").size() >= 1; }));
  EXPECT_TRUE(controller.Stop(2s));
  EXPECT_EQ(logs.Matching("collector stopped").size(), 2u);
  EXPECT_EQ(attached.store->TotalCount(), 2);
  for (const storage::Event& event : StoredEvents(*attached.store)) {
    EXPECT_EQ(event.DeviceIP, "127.0.0.1");
  }
  EXPECT_EQ(slowDevice.connections(), 1);
}

TEST(TestConnectionTest, SuccessAndTheUserTexts) {
  FakeDevice iq4(IQ4Answers());
  EXPECT_TRUE(TestConnection("127.0.0.1", iq4.port(), "iq4"));

  const int closed = testing::PickFreePort();
  Status refused = TestConnection("127.0.0.1", closed, "iq4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "connection refused at 127.0.0.1:" + std::to_string(closed) +
                ". Check that the device is powered on and the port matches its network settings");

  FakeDevice mute([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  Status silent = TestConnection("127.0.0.1", mute.port(), "cw3");
  ASSERT_FALSE(silent);
  const std::string communicate =
      "could not communicate with device at 127.0.0.1:" + std::to_string(mute.port()) +
      ": failed to send machine command: ";
  EXPECT_TRUE(silent.error().message().starts_with(communicate)) << silent.error().message();
  EXPECT_EQ(mute.connections(), 1);  // one attempt only

  // The whole command set runs, and nothing is stored anywhere.
  EXPECT_EQ(iq4.commands(), 2);
}

TEST(TestConnectionTest, FailureToDialOtherThanRefusalIsATimeoutText) {
  // A port outside the TCP range cannot be dialled; no packet leaves the machine.
  Status failed = TestConnection("127.0.0.1", 70000, "iq4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "connection timed out reaching 127.0.0.1:70000. Make sure your computer is on the "
            "same network as the device and the IP address is correct");
}

}  // namespace
}  // namespace linetally::collector
