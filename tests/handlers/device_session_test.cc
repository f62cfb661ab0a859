// Connect and disconnect against the device simulator (tools/lomasim) on
// 127.0.0.1 with a port the system picks.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/storage/event_file.h"
#include "tests/common/files.h"
#include "tests/common/lomasim.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::HttpResponse;
using testing::Lomasim;

TEST_F(ApiTest, ConnectPollsTheNamedPortAndDisconnectCountsEvents) {
  Lomasim device({"--type", "cw3", "--quiet"});
  ASSERT_GT(device.port(), 0);
  startApi();

  const std::string body = R"({"ip":"127.0.0.1","device_type":"cw3","port":)" + std::to_string(device.port()) + "}";
  HttpResponse connected = post("/api/device", body);
  ASSERT_EQ(connected.status, 200) << connected.body;
  std::optional<sessions::DeviceRecord> open = api_->RegistrySnapshot().CurrentDevice;
  ASSERT_TRUE(open);
  EXPECT_EQ(connected.body, "{\"device_type\":\"Checkweigher\",\"id\":\"" + open->ID +
                                "\",\"ip\":\"127.0.0.1\",\"message\":\"Connected to Checkweigher at 127.0.0.1\","
                                "\"status\":\"registered\"}\n");
  EXPECT_NE(get("/api/status").body.find("\"type\":\"cw3\""), std::string::npos);

  // The collector polls the simulator's port, not the default one: its
  // first poll records the device's answers, not an error.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store_->TotalCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::vector<storage::StoredEventPtr> recent = store_->Recent(0);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front()->json.find("\"command\":\"error\""), std::string::npos) << recent.front()->json;

  // A second connect is refused by the registry after the test poll.
  HttpResponse again = post("/api/device", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"a device is already connected: 127.0.0.1\"}\n");

  std::string path = store_->FilePath();
  HttpResponse disconnected = post("/api/device/disconnect", "");
  ASSERT_EQ(disconnected.status, 200) << disconnected.body;
  Result<int64_t> count = storage::CountJSONLLines(path);
  ASSERT_TRUE(count);
  EXPECT_GT(*count, 0);
  EXPECT_EQ(disconnected.body, "{\"event_count\":" + std::to_string(*count) + ",\"id\":\"" + open->ID +
                                   "\",\"status\":\"disconnected\"}\n");
  EXPECT_FALSE(controller_->Running());
  EXPECT_EQ(store_->FilePath(), "");
  std::string history = get("/api/devices/history").body;
  EXPECT_NE(history.find("\"id\":\"" + open->ID + "\""), std::string::npos);
  EXPECT_NE(history.find("\"event_count\":" + std::to_string(*count)), std::string::npos);
  // The closed session's events can be read back.
  EXPECT_EQ(get("/api/devices/" + open->ID + "/events").status, 200);
}

// A step that fails after the device answered gets its own answer, and a
// disconnect is the way back. Each step's arrangement breaks the next request.
TEST_F(ApiTest, FailuresAfterTheConnectionTestAnswerWithTheirTexts) {
  Lomasim device({"--type", "iq4", "--quiet"});
  ASSERT_GT(device.port(), 0);
  startApi();
  const std::string connect =
      R"({"ip":"127.0.0.1","device_type":"iq4","port":)" + std::to_string(device.port()) + "}";
  const std::string data_dir = sessions::DataDir(dir_.path());
  struct Step {
    std::function<void()> arrange;
    std::string route;
    std::string body;
    int status;
    std::string answer;  // the whole body, or its start for a 200
  };
  const Step steps[] = {
      {[&] { testing::WriteFileOrDie(data_dir, ""); }, "/api/device", connect, 500,
       "{\"error\":\"failed to attach data file\"}\n"},
      {[&] { ASSERT_TRUE(std::filesystem::remove(data_dir)); }, "/api/device/disconnect", "", 200,
       "{\"event_count\":0,"},
      {[&] { ASSERT_TRUE(controller_->Start("127.0.0.1", "iq4", device.port())); }, "/api/device", connect, 500,
       "{\"error\":\"failed to start collector\"}\n"},
      {[&] {
         Result<sessions::State> state = sessions::readState(dir_.path());
         ASSERT_TRUE(state);
         state->CurrentDevice.reset();
         ASSERT_TRUE(sessions::persistState(dir_.path(), *state));
       },
       "/api/device/disconnect", "", 500, "{\"error\":\"failed to record disconnect\"}\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.answer);
    step.arrange();
    ASSERT_FALSE(HasFatalFailure());
    HttpResponse response = post(step.route, step.body);
    EXPECT_EQ(response.status, step.status) << response.body;
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "application/json");
    if (step.status == 200) {
      EXPECT_TRUE(response.body.starts_with(step.answer)) << response.body;
    } else {
      EXPECT_EQ(response.body, step.answer);
    }
  }
  // The failed close left the session open in memory.
  EXPECT_TRUE(api_->RegistrySnapshot().CurrentDevice);
}

}  // namespace
}  // namespace linetally::handlers
