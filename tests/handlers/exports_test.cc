/*
 * Checks the JSON and CSV downloads of a device's events end to end over HTTP. SetUp writes event
 * files for the closed sessions and registers an open one, and each test fetches an export and
 * compares its bytes with kExpectedJSON or kExpectedCSV. fixtureFile serves both a closed
 * session's file and, through store_->Rotate, the open session's file, so the same expected texts
 * cover both routes. The expected texts carry the exporter's rules: damaged and over-long lines
 * are dropped, data keys come out sorted, and CSV timestamps lose their fraction but keep their
 * offset.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/handlers/exports.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;
using testing::WriteFileOrDie;

// An event file with an error event, data that needs escaping, a damaged
// line, an event stamped +02:00 with a fraction, a line over 1 MiB, an error
// text with quotes and a line feed, and a last line without a line feed.
std::string fixtureFile() {
  // Each line exercises one rule of the reader. Ids 3 and 5 are the ones expected to vanish, so
  // both exports list ids 1, 2, 4, 6 and 7.
  std::string file;
  file += R"({"id":1,"timestamp":"2026-06-24T18:57:20.123456789Z","device_ip":"192.168.1.50","command":"error","success":false,"error":"[connection_refused] dial tcp 192.168.1.50:10010: connect: connection refused"})" "\n";
  file += R"({"id":2,"timestamp":"2026-06-24T18:57:30Z","device_ip":"192.168.1.50","command":"general","success":true,"data":{"zeta":"1","product":"A<B>&C","alpha":"x, y"}})" "\r\n";
  file += R"({"id":3,"timestamp":"2026-06-24T18:)" "\n";
  file += R"({"id":4,"timestamp":"2026-06-24T20:57:40.5+02:00","device_ip":"192.168.1.50","command":"weights","success":true,"data":{"mean_weight":"501.2"}})" "\n";
  // 1100 KiB of payload puts this line over 1 MiB, so it is skipped rather than exported.
  file += R"({"id":5,"timestamp":"2026-06-24T18:57:50Z","device_ip":"192.168.1.50","command":"general","success":true,"data":{"blob":")" +
          std::string(1100 * 1024, 'x') + "\"}}\n";
  file += R"({"id":6,"timestamp":"2026-06-24T18:58:00Z","device_ip":"192.168.1.50","command":"error","success":false,"error":"bad \"answer\"\nline two"})" "\n";
  // This line has no trailing line feed and empty data, which JSON omits and CSV writes as null.
  // The leading space in device_ip forces CSV quoting.
  file += R"({"id":7,"timestamp":"2026-06-24T18:58:10Z","device_ip":" 10.0.0.1","command":"general","success":true,"data":{}})";
  return file;
}

constexpr std::string_view kExpectedJSON = R"([
  {
    "id": 1,
    "timestamp": "2026-06-24T18:57:20.123456789Z",
    "device_ip": "192.168.1.50",
    "command": "error",
    "success": false,
    "error": "[connection_refused] dial tcp 192.168.1.50:10010: connect: connection refused"
  },
  {
    "id": 2,
    "timestamp": "2026-06-24T18:57:30Z",
    "device_ip": "192.168.1.50",
    "command": "general",
    "success": true,
    "data": {
      "alpha": "x, y",
      "product": "A\u003cB\u003e\u0026C",
      "zeta": "1"
    }
  },
  {
    "id": 4,
    "timestamp": "2026-06-24T20:57:40.5+02:00",
    "device_ip": "192.168.1.50",
    "command": "weights",
    "success": true,
    "data": {
      "mean_weight": "501.2"
    }
  },
  {
    "id": 6,
    "timestamp": "2026-06-24T18:58:00Z",
    "device_ip": "192.168.1.50",
    "command": "error",
    "success": false,
    "error": "bad \"answer\"\nline two"
  },
  {
    "id": 7,
    "timestamp": "2026-06-24T18:58:10Z",
    "device_ip": " 10.0.0.1",
    "command": "general",
    "success": true
  }
]
)";

// There is one row per kept event. The timestamp 20:57:40.5+02:00 becomes 20:57:40+02:00, and data
// is compact JSON quoted with doubled quotes. A failed event has null data, and a successful one
// leaves the error field empty.
constexpr std::string_view kExpectedCSV =
    "id,timestamp,device_ip,command,success,data,error\n"
    "1,2026-06-24T18:57:20Z,192.168.1.50,error,false,null,"
    "[connection_refused] dial tcp 192.168.1.50:10010: connect: connection refused\n"
    "2,2026-06-24T18:57:30Z,192.168.1.50,general,true,"
    R"("{""alpha"":""x, y"",""product"":""A\u003cB\u003e\u0026C"",""zeta"":""1""}",)" "\n"
    "4,2026-06-24T20:57:40+02:00,192.168.1.50,weights,true," R"("{""mean_weight"":""501.2""}",)" "\n"
    "6,2026-06-24T18:58:00Z,192.168.1.50,error,false,null," "\"bad \"\"answer\"\"\nline two\"\n"
    "7,2026-06-24T18:58:10Z,\" 10.0.0.1\",general,true,null,\n";

class ExportsTest : public ApiTest {
 protected:
  void SetUp() override {
    sessions::State registry;
    registry.DeviceHistory.push_back(ClosedSession("dev-0000000a", 5));
    registry.DeviceHistory.push_back(ClosedSession("dev-0000000b", 0));
    // dev-0000000c gets no file, which NotFoundCases expects to read as no data rather than as an
    // empty export.
    registry.DeviceHistory.push_back(ClosedSession("dev-0000000c", 0));
    // The open session; the tests that download it attach a file to the
    // store, as a connect does after opening the session.
    registry.CurrentDevice = ClosedSession("dev-0000000d", 0);
    registry.CurrentDevice->DisconnectedAt.reset();
    WriteFileOrDie(dataPath("events-dev-0000000a.jsonl"), fixtureFile());
    // This file holds only blank and broken lines. It gives a 200 with an empty array and a
    // header-only CSV, unlike the missing file of dev-0000000c.
    WriteFileOrDie(dataPath("events-dev-0000000b.jsonl"), "\n{broken\n\n");
    // dev-0000000c has no file at all.
    startApi(std::move(registry));
  }
};

TEST_F(ExportsTest, ClosedSessionDownloadsAreExact) {
  HttpResponse json = get("/api/devices/dev-0000000a/export/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(json.Header("Content-Disposition").value_or(""), "attachment; filename=\"tessaline-dev-0000000a.json\"");
  EXPECT_EQ(json.body, kExpectedJSON);

  HttpResponse csv = get("/api/devices/dev-0000000a/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type").value_or(""), "text/csv");
  EXPECT_EQ(csv.Header("Content-Disposition").value_or(""), "attachment; filename=\"tessaline-dev-0000000a.csv\"");
  EXPECT_EQ(csv.body, kExpectedCSV);
}

TEST_F(ExportsTest, FileWithoutValidLines) {
  EXPECT_EQ(get("/api/devices/dev-0000000b/export/json").body, "[]\n");
  EXPECT_EQ(get("/api/devices/dev-0000000b/export/csv").body,
            "id,timestamp,device_ip,command,success,data,error\n");
}

TEST_F(ExportsTest, NotFoundCases) {
  struct Case {
    std::string target;
    std::string body;
  };
  // No file is attached to the store here, so the two /api/export routes answer as if no session
  // were open. Device ids match case-sensitively, so DEV-0000000A is unknown.
  const Case cases[] = {
      {"/api/export/json", "no active device to export\n"},
      {"/api/export/csv", "no active device to export\n"},
      {"/api/devices/dev-ffffffff/export/csv", "device not found\n"},
      {"/api/devices/DEV-0000000A/export/json", "device not found\n"},
      {"/api/devices/dev-0000000c/export/json", "no data to export\n"},
      {"/api/devices/dev-0000000c/export/csv", "no data to export\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = get(c.target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, c.body);
    // Errors are plain text and never carry an attachment header.
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_FALSE(response.Header("Content-Disposition"));
  }
}

TEST_F(ExportsTest, OpenSessionDownloadsTheAttachedFile) {
  std::string path = dataPath("events-dev-0000000d.jsonl");
  WriteFileOrDie(path, fixtureFile());
  // Attaching the file makes the open session exportable. Its downloads are named tessaline-events
  // rather than after the device id.
  ASSERT_TRUE(store_->Rotate(path));
  HttpResponse csv = get("/api/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Disposition").value_or(""), "attachment; filename=\"tessaline-events.csv\"");
  EXPECT_EQ(csv.body, kExpectedCSV);
  HttpResponse json = get("/api/export/json");
  EXPECT_EQ(json.Header("Content-Disposition").value_or(""), "attachment; filename=\"tessaline-events.json\"");
  EXPECT_EQ(json.body, kExpectedJSON);
}

// A download of many blocks, each made while the one before is being sent,
// comes out whole and in order.
TEST_F(ExportsTest, LongDownloadsComeOutWholeAndInOrder) {
  std::string copy = fixtureFile();
  // The over-long id 5 line is cut out together with its line feed. It never reaches the output,
  // and 2000 copies of it would make the file over 2 GB.
  const size_t long_line = copy.find(R"({"id":5,)");
  copy.erase(long_line, copy.find('\n', long_line) + 1 - long_line);
  constexpr int kCopies = 2000;  // some 2 MB of CSV, 3 MB of JSON
  std::string file;
  // The added line feed ends the copy's unterminated id 7 line, so it does not run into the next
  // copy's id 1.
  for (int i = 0; i < kCopies; ++i) file += copy + "\n";
  std::string path = dataPath("events-dev-0000000e.jsonl");
  WriteFileOrDie(path, file);
  ASSERT_TRUE(store_->Rotate(path));

  // Every copy adds the same five CSV rows, so the expected body is one header followed by 2000
  // repeats of those rows.
  const std::string_view csv_records = kExpectedCSV.substr(kCsvHeader.size());
  std::string want_csv(kCsvHeader);
  // Drops the leading "[\n  " (4 bytes) and the trailing "\n]\n" (3 bytes), leaving the five
  // elements. They are rejoined with ",\n  ", exactly as one array of 10000 elements would print.
  const std::string_view json_elements = kExpectedJSON.substr(4, kExpectedJSON.size() - 4 - 3);
  std::string want_json = "[\n  ";
  for (int i = 0; i < kCopies; ++i) {
    want_csv += csv_records;
    if (i > 0) want_json += ",\n  ";
    want_json += json_elements;
  }
  want_json += "\n]\n";

  HttpResponse csv = get("/api/export/csv");
  EXPECT_EQ(csv.status, 200);
  // EXPECT_TRUE with sizes, rather than EXPECT_EQ, keeps a failure from printing megabytes of
  // body.
  EXPECT_TRUE(csv.body == want_csv) << "CSV of " << csv.body.size() << " bytes, want " << want_csv.size();
  HttpResponse json = get("/api/export/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(json.body == want_json) << "JSON of " << json.body.size() << " bytes, want " << want_json.size();
}

}  // namespace
}  // namespace linetally::handlers
