// A technician's check end to end: the real program polls the simulated
// metal detector, the test pieces pass the head (the simulator counts them
// as rejects), the check is recorded, and the next poll makes the device's
// own count of them the check's evidence.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "tests/common/lomasim.h"
#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

int64_t eventsTotal(const Program& program) {
  std::smatch m;
  std::string body = program.Get("/api/status").body;
  if (!std::regex_search(body, m, std::regex("\"events_total\":([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

// Waits for the next poll's events (a poll every 10 s).
bool waitForPollAfter(const Program& program, int64_t total) {
  auto deadline = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (eventsTotal(program) > total) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ChecksSessionTest, DeviceCountsTheTestPiecesOfACheck) {
  TempDir dir;
  Lomasim device({"--type", "iq4", "--quiet"});
  ASSERT_TRUE(device.ok());
  Program program(dir.Join("state"), dir.path());
  HttpResponse connected =
      program.Post("/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" +
                                      std::to_string(device.port()) + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  // Right after a poll, so that the pieces and the check fall before the next.
  ASSERT_TRUE(waitForPollAfter(program, 0));
  ASSERT_TRUE(waitForPollAfter(program, eventsTotal(program)));
  const int64_t total = eventsTotal(program);

  LoopbackConnection head(device.port());
  ASSERT_TRUE(head.connected());
  std::string answers;
  for (int piece = 0; piece < 3; ++piece) ASSERT_TRUE(head.SendAll("\x02SIM:TESTPIECE\x03"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answers.find("SIM:OK\x03\x02SIM:OK\x03\x02SIM:OK") == std::string::npos &&
         head.ReceiveSome(deadline, &answers) == LoopbackConnection::Received::kData) {
  }
  ASSERT_NE(answers.find("SIM:OK\x03\x02SIM:OK\x03\x02SIM:OK"), std::string::npos);
  head.Close();

  HttpResponse recorded = program.Post(
      "/api/checks",
      R"({"who":"AB","pieces":[{"piece":"ferrous","size_mm":2,"detected":true},)"
      R"({"piece":"non_ferrous","size_mm":2.5,"detected":true},{"piece":"stainless","size_mm":3.5,"detected":true}]})");
  ASSERT_EQ(recorded.status, 200) << recorded.body;

  ASSERT_TRUE(waitForPollAfter(program, total)) << program.Log();
  HttpResponse checks = program.Get("/api/checks");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      checks.body, m,
      std::regex("\"device_rejects\":([0-9]+),\"evidence\":\"device counted ([0-9]+) "
                 "rejects between [0-9:]{8} and [0-9:]{8}\"")))
      << checks.body;
  // The three pieces; the device may have rejected a pack of its own too.
  EXPECT_GE(std::stoll(m[1]), 3);
  EXPECT_LE(std::stoll(m[1]), 5);
  EXPECT_NE(checks.body.find("\"text\":\"chain intact, 1 record\""), std::string::npos)
      << checks.body;
}

}  // namespace
}  // namespace linetally::testing
