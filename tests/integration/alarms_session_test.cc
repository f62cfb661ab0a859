// Alarms of the real program across a restart: an alarm raised by the
// checks schedule, acknowledged and active when the program stops, is there
// again after the start (the same alarm, with who acknowledged it, not a
// second one), in the alarm file beside the events and in the report.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/lomasim.h"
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

// Waits until GET /api/alarms holds `fragment`; the last body.
std::string waitForAlarms(const Program& program, const std::string& fragment) {
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    body = program.Get("/api/alarms").body;
    if (body.find(fragment) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return body;
}

TEST(AlarmsSessionTest, AnAlarmActiveAtAStopIsTheSameAlarmAfterTheStart) {
  TempDir dir;
  Lomasim device({"--type", "cw3", "--quiet"});
  ASSERT_TRUE(device.ok());
  const std::string state = dir.Join("state");
  std::string session;
  {
    Program program(state, dir.path());
    HttpResponse connected =
        program.Post("/api/device", R"({"ip":"127.0.0.1","device_type":"cw3","port":)" +
                                        std::to_string(device.port()) + "}");
    ASSERT_EQ(connected.status, 200) << connected.body;
    // A check is due from the session's start: with no delay it is an alarm.
    ASSERT_EQ(
        program.Post("/api/alarms/rules", R"({"by":"Ann","rules":{"check_overdue":{"figure":0}}})")
            .status,
        200);
    std::string alarms = waitForAlarms(program, R"({"active":[{"id":1,"rule":"check_overdue",)");
    ASSERT_NE(alarms.find(R"({"active":[{"id":1,"rule":"check_overdue",)"), std::string::npos)
        << alarms;
    const size_t at = alarms.find(R"("session":")");
    ASSERT_NE(at, std::string::npos);
    session = alarms.substr(at + 11, 12);
    ASSERT_EQ(program.Post("/api/alarms/1/acknowledge", R"({"by":"Ann"})").status, 200);
    EXPECT_EQ(program.Stop(platform::Signals().terminate, 20s), 0) << program.Log();
  }
  const std::string file = ReadFileOrEmpty(state + "/data/alarms-" + session + ".jsonl");
  EXPECT_EQ(Count(file, "\n"), 2) << file;
  EXPECT_EQ(Count(file, R"("step":"started")"), 1) << file;
  EXPECT_EQ(Count(file, R"("step":"acknowledged","time":")"), 1) << file;

  Program program(state, dir.path());
  std::string alarms = program.Get("/api/alarms").body;
  EXPECT_NE(alarms.find(R"({"active":[{"id":1,"rule":"check_overdue",)"), std::string::npos)
      << alarms;
  EXPECT_NE(alarms.find(R"("acknowledged_by":"Ann","ended":null,"session":")" + session),
            std::string::npos)
      << alarms;
  EXPECT_NE(alarms.find(R"("history":{"waiting":0,"dropped":0,"error":null,"read_error":null})"),
            std::string::npos)
      << alarms;
  // The watcher's first look, at the start, read the checks: still overdue,
  // still the same alarm after the resumed session's next poll too.
  EXPECT_TRUE(program.WaitForLog("msg=\"alarms read back\" alarms=1", 1s)) << program.Log();
  const int64_t events = eventsTotal(program);
  auto deadline = std::chrono::steady_clock::now() + 25s;
  while (eventsTotal(program) <= events && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(eventsTotal(program), events) << "no poll after the start";
  alarms = program.Get("/api/alarms").body;
  EXPECT_NE(alarms.find(R"({"active":[{"id":1,)"), std::string::npos) << alarms;
  EXPECT_EQ(alarms.find(R"("id":2)"), std::string::npos)
      << "a second alarm for the same condition: " << alarms;
  HttpResponse report = program.Get("/api/report");
  EXPECT_NE(report.body.find(R"("alarms":{"alarms":[{"id":1,"rule":"check_overdue",)"),
            std::string::npos)
      << report.body;
  EXPECT_NE(report.body.find(R"(],"active":1,"left_out":0,)"), std::string::npos) << report.body;
  EXPECT_EQ(program.Stop(platform::Signals().terminate, 20s), 0) << program.Log();
}

}  // namespace
}  // namespace linetally::testing
