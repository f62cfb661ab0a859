// A device type added by its descriptor and command table alone (the
// made-up "xr1" of tests/common) goes through the API like a built-in one:
// the connect request knows it, and a session of it has its own columns,
// chart series and report figures.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/handlers/handler.h"
#include "tests/common/loopback.h"
#include "tests/common/made_up_device_type.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;
using testing::MadeUpDeviceType;

// Each event's timestamp is kStart plus a whole number of seconds, which is why the series reports
// t0 as this value and its times as offsets from it.
constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z

// Builds one newline-ended stored event line, so concatenated results form a JSONL file. The
// "error" command gets success false and a "[parse_error] " text. Any other command gets success
// true, with `data` as the inner members of its data object.
std::string line(int id, int64_t t, const std::string& command, const std::string& data) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"" +
                           FormatRFC3339(Time{kStart + t, 0, 0}) +
                           "\",\"device_ip\":\"10.0.0.7\",\"command\":\"" + command + "\",";
  if (command == "error")
    return head + "\"success\":false,\"error\":\"[parse_error] " + data + "\"}\n";
  return head + "\"success\":true,\"data\":{" + data + "}}\n";
}

// Counters and density go in as strings, the way a device answers.
std::string status(const char* passed, const char* rejected, const char* density) {
  return std::string("\"batch_code\":\"L7\",\"density\":\"") + density + "\",\"passed\":\"" +
         passed + "\",\"product_name\":\"Oat bars\",\"rejected\":\"" + rejected + "\"";
}

// Three polls and a failed one; the counters reset before the third poll.
std::string session() {
  // Ids run 1 to 8, matching the event count of 8 in the history record and the series' last_id.
  // The images event adds no poll.
  return line(1, 0, "status", status("200", "4", "1.25")) +
         line(2, 0, "limits", "\"high_density\":\"1.4\",\"low_density\":\"1.1\"") +
         line(3, 0, "images", "\"0\":\"2\"") + line(4, 10, "status", status("260", "5", "1.35")) +
         line(5, 10, "limits", "\"high_density\":\"1.4\",\"low_density\":\"1.1\"") +
         line(6, 20, "error", "status: insufficient fields: got 2, need at least 5") +
         line(7, 30, "status", status("40", "1", "1.30")) +
         line(8, 30, "limits", "\"high_density\":\"1.5\",\"low_density\":\"1.1\"");
}

class MadeUpTypeTest : public ApiTest {
 protected:
  void SetUp() override { MadeUpDeviceType(); }

  // The session is closed and in the history only. Its data file is written after the API starts,
  // at the path the record names, so the session routes read exactly these lines.
  void startWithSession() {
    sessions::State registry;
    sessions::DeviceRecord record = ClosedSession("dev-000000e1", 8);
    record.IP = "10.0.0.7";
    record.Type = "xr1";
    registry.DeviceHistory.push_back(record);
    startApi(registry);
    testing::WriteFileOrDie(dataPath(record.DataFile), session());
  }
};

TEST_F(MadeUpTypeTest, TheConnectRequestKnowsIt) {
  EXPECT_EQ(DeviceTypeLabel("xr1"), "X-ray Inspector");
  // Type names are matched case-sensitively.
  EXPECT_EQ(DeviceTypeLabel("XR1"), std::nullopt);
  startApi();
  // Past the type check, to the connection test (nothing listens there).
  const int closed = testing::PickFreePort();
  HttpResponse r = post("/api/device", R"({"ip":"127.0.0.1","device_type":"xr1","port":)" +
                                           std::to_string(closed) + "}");
  // A refused connection (422) rather than a type rejection shows that "xr1" passed the type
  // check.
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(
      r.body.starts_with("{\"error\":\"connection refused at 127.0.0.1:" + std::to_string(closed)))
      << r.body;
}

TEST_F(MadeUpTypeTest, ItsSessionHasItsOwnColumnsSeriesAndReport) {
  startWithSession();

  HttpResponse csv = get("/api/devices/dev-000000e1/export/columns");
  ASSERT_EQ(csv.status, 200);
  // Skips the three-byte UTF-8 byte order mark. Records end in CRLF, so each line that getline
  // returns keeps its "\r".
  std::istringstream records(csv.body.substr(3));  // after the byte order mark
  std::string header, first;
  std::getline(records, header);
  std::getline(records, first);
  EXPECT_EQ(header,
            "id,local_time,utc_offset,utc_time,device_ip,device_type,command,success,error,"
            "status.product_name,status.batch_code,status.passed,status.rejected,status.density,"
            "limits.low_density,limits.high_density,other_data\r");
  EXPECT_TRUE(first.ends_with(",10.0.0.7,xr1,status,true,,Oat bars,L7,200,4,1.25,,,\r")) << first;
  // The images command has no columns of its own, so its data lands in other_data as JSON, with
  // CSV-doubled quotes.
  EXPECT_NE(csv.body.find(",xr1,images,true,,,,,,,,,\"{\"\"0\"\":\"\"2\"\"}\"\r\n"),
            std::string::npos)
      << csv.body;

  HttpResponse series = get("/api/devices/dev-000000e1/series");
  ASSERT_EQ(series.status, 200);
  // Failed polls appear only in errors, not in t. The rj values are per-poll rejected increments:
  // 0 at first, then 5-4=1, then 1 after the counters reset to 1. Limits get a new entry only when
  // they change, at t 30.
  EXPECT_EQ(
      series.body,
      "{\"type\":\"xr1\",\"t0\":1782327440,\"step\":1,\"last_id\":8,\"t\":[0,10,30],\"n\":[1,1,1],"
      "\"v\":[1.25,1.35,1.3],\"v_min\":[1.25,1.35,1.3],\"v_max\":[1.25,1.35,1.3],\"r\":[4,5,1],"
      "\"rj\":[0,1,1],\"limits\":[[0,1.1,1.4],[30,1.1,1.5]],\"errors\":[20],\"error_counts\":[1]}");

  HttpResponse report = get("/api/devices/dev-000000e1/report");
  ASSERT_EQ(report.status, 200);
  // counted = (260-200) + 40 = 100 passed, and (5-4) + 1 = 2 rejected. Rejects per 1000 = 2 / 102
  // * 1000 ≈ 19.608, and the density mean is (1.25 + 1.35 + 1.30) / 3 = 1.3.
  const std::vector<std::string> parts = {
      "\"type\":\"xr1\"",
      "\"events\":8,\"polls\":3,\"failed_polls\":1,\"products\":[\"Oat "
      "bars\"],\"batch_codes\":[\"L7\"]",
      // 60 passed and 1 rejected before the reset, 40 and 1 after.
      "\"passed\":{\"start\":200,\"end\":40,\"counted\":100},\"rejected\":{\"start\":4,\"end\":1,"
      "\"counted\":2},"
      "\"rejects_per_1000\":19.60784314,\"density\":{\"min\":1.25,\"mean\":1.3,\"max\":1.35},"
      "\"highest_density\":1.35",
  };
  for (const std::string& part : parts)
    EXPECT_NE(report.body.find(part), std::string::npos) << part << "\n" << report.body;
  // Neither field belongs to this type, so neither may appear in its report.
  EXPECT_EQ(report.body.find("reject_log"), std::string::npos) << report.body;
  EXPECT_EQ(report.body.find("accepted"), std::string::npos) << report.body;
}

}  // namespace
}  // namespace linetally::handlers
