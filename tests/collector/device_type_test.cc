// The connection test and the collector as the device type leads them: a
// device of the other type is told apart in the user text, and a type added
// by its descriptor alone (the made-up "xr1" of tests/common) is tested and
// polled like a built-in one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/collector/test_connection.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/store.h"
#include "tests/collector/fake_device.h"
#include "tests/common/log_capture.h"
#include "tests/common/lomasim.h"
#include "tests/common/loopback.h"
#include "tests/common/made_up_device_type.h"
#include "tests/common/temp_dir.h"

namespace linetally::collector {
namespace {

using testing::FakeDevice;
using testing::JoinFields;
using testing::Lomasim;
using testing::MadeUpDeviceType;

constexpr std::string_view kHint = ". Check that the device type is right.";

// The simulator of one type asked as the other: it answers the commands it
// does not know with a bare NAK, which no frame reader takes. A CW3 is then
// also tried with checksums, which fails the same way; the text is the
// first poll's.
TEST(DeviceTypeHintTest, ADeviceOfTheOtherTypeGetsTheHint) {
  struct Case {
    std::string simulated;
    std::string chosen;
    std::string first_command;  // of the chosen type's set
  };
  const Case cases[] = {
      {"cw3", "iq4", "general"},
      {"iq4", "cw3", "machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simulated + " asked as " + c.chosen);
    Lomasim device({"--type", c.simulated, "--quiet"});
    ASSERT_TRUE(device.ok());
    bool checksum = true;
    Status tested = TestConnection("127.0.0.1", device.port(), c.chosen, &checksum);
    ASSERT_FALSE(tested);
    const std::string& text = tested.error().message();
    EXPECT_TRUE(text.starts_with("could not communicate with device at " + device.address() +
                                 ": failed to parse " + c.first_command + " response: "))
        << text;
    EXPECT_TRUE(text.ends_with(kHint)) << text;
    EXPECT_FALSE(checksum);
  }
}

// Failures that are not about the answer get no hint: a device that hangs
// up on the first command, and one that is not there.
TEST(DeviceTypeHintTest, OtherFailuresGetNoHint) {
  FakeDevice hanging_up(
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  const int closed = testing::PickFreePort();
  for (int port : {hanging_up.port(), closed}) {
    Status failed = TestConnection("127.0.0.1", port, "cw3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().find("device type"), std::string::npos)
        << failed.error().message();
  }
}

// The made-up device: answers "Status?" and "Limits?", knows no "Images?"
// beyond an empty list.
FakeDevice::AnswerFunc madeUpAnswers() {
  return [](const std::string& command) -> std::optional<std::string> {
    if (command == "Status?") return "status=" + JoinFields({"Oat bars", "L7", "200", "4", "1.25"});
    if (command == "Limits?") return "limits=" + JoinFields({"1.1", "1.4"});
    if (command == "Images?") return "images=EMPTY";
    return std::nullopt;
  };
}

TEST(MadeUpDeviceTypeTest, TestedAndPolledByItsDescriptor) {
  MadeUpDeviceType();
  FakeDevice device(madeUpAnswers());
  EXPECT_TRUE(TestConnection("127.0.0.1", device.port(), "xr1"));
  EXPECT_EQ(device.commands(), 3);

  // Its own default port when none is given.
  Collector defaults({.DeviceIP = "10.0.0.5", .DeviceType = "xr1"}, nullptr);
  EXPECT_EQ(defaults.config().Port, testing::kMadeUpDefaultPort);

  testing::LogCapture logs;
  testing::TempDir dir;
  std::unique_ptr<storage::Store> store = storage::Store::New();
  ASSERT_TRUE(store->Rotate(dir.Join("data/events.jsonl")));
  {
    std::unique_ptr<Collector> collector =
        New({.DeviceIP = "127.0.0.1", .DeviceType = "xr1", .Port = device.port()}, store.get());
    std::jthread thread([&](std::stop_token stop) { collector->Run(stop); });
    ASSERT_TRUE(testing::WaitUntil([&] { return store->Count() >= 3; }));
  }
  std::map<std::string, storage::EventData> data;
  for (const storage::StoredEventPtr& stored : store->Recent(0)) {
    std::optional<storage::Event> event = storage::DecodeEvent(stored->json);
    ASSERT_TRUE(event) << stored->json;
    EXPECT_TRUE(event->Success) << stored->json;
    data[event->Command] = event->Data;
  }
  EXPECT_EQ(data["status"], (storage::EventData{{"batch_code", "L7"},
                                                {"density", "1.25"},
                                                {"passed", "200"},
                                                {"product_name", "Oat bars"},
                                                {"rejected", "4"}}));
  EXPECT_EQ(data["limits"], (storage::EventData{{"high_density", "1.4"}, {"low_density", "1.1"}}));
  EXPECT_TRUE(data.contains("images"));
  EXPECT_EQ(logs.Matching("type=\"X-ray Inspector (XR1)\"").size(), 1u);
}

}  // namespace
}  // namespace linetally::collector
