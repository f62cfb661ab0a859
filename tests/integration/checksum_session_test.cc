// A CW3 in its factory setting puts a checksum byte on every frame and
// wants one on every command. Connected through the API, the program finds
// that out in its connection test, polls it that way, remembers it in the
// registry and polls it the same way after a restart.

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/lomasim.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// How often `fragment` occurs in the session files.
int countInData(const std::string& state_dir, const std::string& fragment) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir + "/data")) {
    n += Count(ReadFileOrEmpty(entry.path().string()), fragment);
  }
  return n;
}

TEST(ChecksumSessionTest, AChecksumCW3IsFoundPolledAndResumed) {
  TempDir dir;
  Lomasim device({"--type", "cw3", "--checksum", "--quiet"});
  ASSERT_TRUE(device.ok());
  const std::string state_dir = dir.Join("state");
  {
    Program first(state_dir, dir.path());
    HttpResponse connected = first.Post(
        "/api/device",
        "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":" + std::to_string(device.port()) + "}");
    ASSERT_EQ(connected.status, 200) << connected.body;
    std::string state = ReadFileOrEmpty(state_dir + "/state.json");
    // "checksum" follows "port" in the open session's record.
    EXPECT_TRUE(std::regex_search(state, std::regex("\"port\": [0-9]+,\n    \"checksum\": true,\n")))
        << state;
    // The first poll: one event per answered command, none an error.
    ASSERT_TRUE(WaitUntil(
        [&] { return countInData(state_dir, "\"command\":\"current_stats\"") == 1; }, 15s))
        << first.Log();
    EXPECT_EQ(countInData(state_dir, "\"success\":false"), 0);
    first.process().Signal(platform::Signals().terminate);
    EXPECT_EQ(first.process().Wait(20s), 0);
  }
  {
    Program second(state_dir, dir.path());
    EXPECT_TRUE(second.WaitForLog("resumed collector for previously registered device", 10s)) << second.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return countInData(state_dir, "\"command\":\"current_stats\"") == 2; }, 15s))
        << second.Log();
    EXPECT_EQ(countInData(state_dir, "\"success\":false"), 0);
    HttpResponse closed = second.Post("/api/device/disconnect");
    EXPECT_EQ(closed.status, 200) << closed.body;
    // The closed record keeps the setting.
    EXPECT_NE(ReadFileOrEmpty(state_dir + "/state.json").find("\"checksum\": true"),
              std::string::npos);
  }
  // The device never saw a command without its checksum after the test.
  EXPECT_EQ(Count(device.Log(), "command checksum missing"), 1) << device.Log();
}

TEST(ChecksumSessionTest, APlainCW3IsPolledWithoutChecksumsAndItsRecordHasNoSuchMember) {
  TempDir dir;
  Lomasim device({"--type", "cw3", "--quiet"});
  ASSERT_TRUE(device.ok());
  const std::string state_dir = dir.Join("state");
  Program program(state_dir, dir.path());
  HttpResponse connected = program.Post(
      "/api/device",
      "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":" + std::to_string(device.port()) + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(ReadFileOrEmpty(state_dir + "/state.json").find("checksum"), std::string::npos);
  ASSERT_TRUE(
      WaitUntil([&] { return countInData(state_dir, "\"command\":\"current_stats\"") == 1; }, 15s));
  EXPECT_EQ(countInData(state_dir, "\"success\":false"), 0);
}

}  // namespace
}  // namespace linetally::testing
