/*
 * Drives the HTTP API through ApiTest: each test seeds a sessions::State registry, starts the
 * server and feeds the event store_ directly with Rotate and Append. It then checks status codes,
 * headers and exact response bodies. The tests cover the status document, the recent-events ring
 * and its limit parameter, the events of closed sessions, connect validation, disconnect, the
 * origin check, the storage-error report and the QR code of the network URL. makeEvent builds
 * input and idsIn reads back output; idsIn relies on the compact form in which the API writes
 * event arrays.
 */
#include "internal/handlers/handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/storage/event.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;
using testing::WriteFileOrDie;

// Event i is stamped i seconds after a fixed instant, so makeEvent(2) carries the 18:57:22Z that
// the status test expects as the newest event. ID stays unset, and Append numbers the events, as
// RecentEventsLimit shows.
storage::Event makeEvent(int i) {
  storage::Event e;
  e.Timestamp = Time{1782327440 + i, 0, 0};
  e.DeviceIP = "192.168.1.50";
  e.Command = "general";
  e.Success = true;
  e.Data["n"] = std::to_string(i);
  return e;
}

// The ids of a JSON array of events, in order.
std::vector<int> idsIn(const std::string& body) {
  std::vector<int> ids;
  size_t pos = 0;
  // Matches only the compact form, with no space after the colon, and reads the number after the 6
  // characters of {"id":. An "id" key nested at the start of a data object would be counted too.
  while ((pos = body.find("{\"id\":", pos)) != std::string::npos) {
    pos += 6;
    ids.push_back(std::atoi(body.c_str() + pos));
  }
  return ids;
}

TEST_F(ApiTest, StatusWithoutSession) {
  startApi();
  HttpResponse response = get("/api/status");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(response.body, "{\"device\":{\"connected\":false},\"stats\":{\"events_in_buffer\":0,\"events_total\":0},"
                           "\"history\":[]}\n");
}

TEST_F(ApiTest, StatusWithSessionHistoryAndNetworkURL) {
  sessions::State registry;
  sessions::DeviceRecord open = ClosedSession("dev-00000002", 0);
  open.DisconnectedAt.reset();
  open.Type = "iq4";
  registry.CurrentDevice = open;
  registry.DeviceHistory.push_back(ClosedSession("dev-00000001", 12));
  startApi(registry);
  // The store is attached after startup, as a connect would do. The two appends make both
  // events_in_buffer and events_total 2.
  ASSERT_TRUE(store_->Rotate(dataPath(open.DataFile)));
  ASSERT_TRUE(store_->Append(makeEvent(1)));
  ASSERT_TRUE(store_->Append(makeEvent(2)));
  api_->SetNetworkURL("http://192.168.1.20:8080");

  HttpResponse response = get("/api/status");
  const std::string fixed =
      "{\"device\":{\"id\":\"dev-00000002\",\"ip\":\"192.168.1.50\",\"type\":\"iq4\","
      "\"connected_at\":\"2026-06-24T18:57:20Z\",\"connected\":true},"
      "\"stats\":{\"events_in_buffer\":2,\"events_total\":2},"
      "\"history\":[{\"id\":\"dev-00000001\",\"ip\":\"192.168.1.50\",\"type\":\"cw3\","
      "\"connected_at\":\"2026-06-24T18:57:20Z\",\"disconnected_at\":\"2026-06-24T19:57:20Z\","
      "\"event_count\":12}],"
      "\"network_url\":\"http://192.168.1.20:8080\","
      // The check schedule of the open session, after the fixed keys:
      // a check was due at its start and none has been recorded.
      "\"check_due_at\":\"2026-06-24T18:57:20Z\",\"check_overdue\":\"red\",\"check_interval_"
      "minutes\":60";
  // Then the device's status: the session is open but nothing polls it
  // here, so no data since its newest event. Only the server's time varies.
  const std::string device =
      ",\"device_status\":{\"state\":\"no_data\",\"since\":\"2026-06-24T18:57:22Z\","
      "\"last_answer\":\"2026-06-24T18:57:22Z\",\"interval_seconds\":10,\"checked_at\":\"";
  // checked_at is the server's own time, so only the text before it and the closing of the
  // document are compared.
  EXPECT_TRUE(response.body.starts_with(fixed + device)) << response.body;
  EXPECT_TRUE(response.body.ends_with("\"}}\n")) << response.body;
  EXPECT_EQ(
      get("/api/devices/history").body,
      "[{\"id\":\"dev-00000001\",\"ip\":\"192.168.1.50\",\"type\":\"cw3\","
      "\"connected_at\":\"2026-06-24T18:57:20Z\",\"disconnected_at\":\"2026-06-24T19:57:20Z\","
      "\"event_count\":12}]\n");
}

TEST_F(ApiTest, RecentEventsLimit) {
  startApi();
  // Before any file is attached, the ring is empty and the answer is an empty array.
  EXPECT_EQ(get("/api/events").body, "[]\n");
  ASSERT_TRUE(store_->Rotate(dataPath("events-dev-00000001.jsonl")));
  for (int i = 1; i <= 150; ++i) ASSERT_TRUE(store_->Append(makeEvent(i)));
  struct Case {
    std::string query;
    int count;
    int first_id;
  };
  // The ring holds all 150 events and returns the newest n, ids 151 - n to 150: the default 100
  // gives 51, and the encoded %2B7 gives 144. An empty, non-numeric, zero, negative or overflowing
  // limit falls back to 100, as does a bare +, while 100000 returns all 150.
  const Case cases[] = {
      {"", 100, 51},          {"?limit=", 100, 51},       {"?limit=abc", 100, 51},
      {"?limit=0", 100, 51},  {"?limit=-5", 100, 51},     {"?limit=%2B7", 7, 144},
      {"?limit=+7", 100, 51},  {"?limit=100000", 150, 1},  {"?limit=99999999999999999999", 100, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse response = get("/api/events" + c.query);
    std::vector<int> ids = idsIn(response.body);
    ASSERT_EQ(static_cast<int>(ids.size()), c.count);
    EXPECT_EQ(ids.front(), c.first_id);
    EXPECT_EQ(ids.back(), 150);
  }
  // The body is the ring's own lines, joined.
  std::string one = get("/api/events?limit=1").body;
  std::string line;
  storage::Event last = makeEvent(150);
  // Append numbered the events 1 to 150, so the ID is set to make this exactly the line the ring
  // holds.
  last.ID = 150;
  storage::AppendEventJSON(&line, last);
  EXPECT_EQ(one, "[" + line + "]\n");
}

TEST_F(ApiTest, ClosedSessionEvents) {
  sessions::State registry;
  registry.DeviceHistory.push_back(ClosedSession("dev-00000001", 3));
  registry.DeviceHistory.push_back(ClosedSession("dev-00000002", 0));  // no file
  sessions::DeviceRecord open = ClosedSession("dev-00000003", 0);
  open.DisconnectedAt.reset();
  registry.CurrentDevice = open;
  std::string file;
  for (int i = 1; i <= 3; ++i) {
    storage::Event e = makeEvent(i);
    e.ID = i;
    storage::AppendEventJSON(&file, e);
    file += "\n";
  }
  // The broken last line must be skipped without losing the three good lines.
  WriteFileOrDie(dataPath("events-dev-00000001.jsonl"), file + "{broken\n");
  startApi(registry);

  EXPECT_EQ(idsIn(get("/api/devices/dev-00000001/events").body), (std::vector<int>{1, 2, 3}));
  // limit keeps the newest events, so 2 gives ids 2 and 3. An invalid limit falls back to the
  // default, which covers all three.
  EXPECT_EQ(idsIn(get("/api/devices/dev-00000001/events?limit=2").body), (std::vector<int>{2, 3}));
  EXPECT_EQ(idsIn(get("/api/devices/dev-00000001/events?limit=x").body),
            (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(get("/api/devices/dev-00000002/events").body, "[]\n");
  // Only the history is searched by id, so the open session's own id answers 404.
  HttpResponse open_session = get("/api/devices/dev-00000003/events");
  EXPECT_EQ(open_session.status, 404);
  EXPECT_EQ(open_session.body, "device not found\n");
}

TEST_F(ApiTest, ConnectValidation) {
  startApi();
  // This is a free port with nothing listening, so dialling it is refused.
  int refusing = testing::PickFreePort();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // null acts as an object with no members and reaches the missing-ip check. A port must be a
  // whole JSON number, and device types match only in exact lower case.
  const Case cases[] = {
      {"", 400, "invalid request body"},
      {"{", 400, "invalid request body"},
      {"[]", 400, "invalid request body"},
      {"\"ip\"", 400, "invalid request body"},
      {R"({"ip":"127.0.0.1","device_type":"iq4","port":"10010"})", 400, "invalid request body"},
      {R"({"ip":"127.0.0.1","device_type":"iq4","port":1.5})", 400, "invalid request body"},
      {R"({"ip":7,"device_type":"iq4"})", 400, "invalid request body"},
      {"null", 400, "ip is required"},
      {R"({"ip":"   ","device_type":"iq4"})", 400, "ip is required"},
      {R"({"device_type":"iq4"})", 400, "ip is required"},
      {R"({"ip":"127.0.0.1","device_type":"IQ4"})", 400, "please select a device type"},
      {R"({"ip":"127.0.0.1","device_type":""})", 400, "please select a device type"},
      // Anything after the first JSON value is ignored.
      {R"({"ip":"127.0.0.1","device_type":"IQ4"} {"device_type":"iq4"} [)", 400,
       "please select a device type"},
      {R"({"ip":"127.0.0.1","device_type":"IQ4")", 400, "invalid request body"},
      // Shorthand IPv4 forms are refused before anything is dialled.
      {R"({"ip":"127.1","device_type":"iq4"})", 400, "invalid ip address"},
      {R"({"ip":"192.168.1","device_type":"iq4"})", 400, "invalid ip address"},
      {R"({"ip":"　 ","device_type":"iq4"})", 400, "ip is required"},
      // Member names match without regard to case; other members are ignored.
      {R"({"IP":"127.0.0.1","Device_Type":"zz","extra":[1,{"a":null}]})", 400,
       "please select a device type"},
      // The port reaches the connection test.
      {R"({"ip":" 127.0.0.1 ","device_type":"cw3","port":)" + std::to_string(refusing) + "}", 422,
       "connection refused at 127.0.0.1:" + std::to_string(refusing) +
           ". Check that the device is powered on and the port matches its network settings"},
      // A pasted address with Unicode white space around it.
      {"{\"ip\":\"\u00a0127.0.0.1\u3000\",\"device_type\":\"cw3\",\"port\":" +
           std::to_string(refusing) + "}",
       422,
       "connection refused at 127.0.0.1:" + std::to_string(refusing) +
           ". Check that the device is powered on and the port matches its network settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = post("/api/device", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(response.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // Nothing was opened.
  EXPECT_FALSE(api_->RegistrySnapshot().CurrentDevice);
  EXPECT_EQ(store_->FilePath(), "");
  EXPECT_FALSE(controller_->Running());
}

TEST_F(ApiTest, AConnectDuringTheShutdownIsRefusedWithAClearText) {
  startApi();
  // After BeginShutdown, a well-formed connect is answered with 503 and opens nothing.
  sessions_->BeginShutdown();
  HttpResponse response = post("/api/device", R"({"ip":"127.0.0.1","device_type":"iq4"})");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "{\"error\":\"linetally is shutting down: no session was opened\"}\n");
  EXPECT_FALSE(api_->RegistrySnapshot().CurrentDevice);
  EXPECT_EQ(store_->FilePath(), "");
}

TEST_F(ApiTest, DisconnectWithoutSessionAndCrossOrigin) {
  startApi();
  HttpResponse response = post("/api/device/disconnect", "");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, "{\"error\":\"no device is connected\"}\n");
  // A POST whose Origin names another site is refused with 403, even though its body is valid.
  HttpResponse foreign = post("/api/device", R"({"ip":"127.0.0.1","device_type":"iq4"})",
                              {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"cross-origin request refused\"}\n");
}

// An open session as the registry holds it, with its event file attached.
sessions::DeviceRecord openSession() {
  sessions::DeviceRecord record = ClosedSession("dev-0000000f", 0);
  record.DisconnectedAt.reset();
  return record;
}

TEST_F(ApiTest, AFailedWriteShowsInTheStatusUntilAWriteSucceeds) {
  sessions::State registry;
  registry.CurrentDevice = openSession();
  startApi(registry);
  // A zero check interval lets the very next Append notice the directory swap below.
  store_->SetFileCheckInterval(std::chrono::nanoseconds::zero());
  ASSERT_TRUE(store_->Rotate(dataPath(registry.CurrentDevice->DataFile)));
  ASSERT_TRUE(store_->Append(makeEvent(1)));
  EXPECT_EQ(get("/api/status").body.find("storage_error"), std::string::npos);

  // The data directory gone, a plain file in its place: nothing can be written.
  const std::string data_dir = sessions::DataDir(dir_.path());
  // A plain file where the directory was makes the recreating mkdir fail with "not a directory",
  // which the status quotes.
  ASSERT_TRUE(std::filesystem::remove_all(data_dir));
  WriteFileOrDie(data_dir, "");
  ASSERT_FALSE(store_->Append(makeEvent(2)));
  HttpResponse failing = get("/api/status");
  // The event that could not be written waits for the disk; the status
  // counts it.
  EXPECT_NE(failing.body.find(",\"storage_error\":\"write event: create data directory: mkdir " +
                              data_dir + ": not a directory\""),
            std::string::npos)
      << failing.body;
  // After it only the device's status.
  EXPECT_NE(failing.body.find(",\"events_waiting\":1,\"device_status\":"), std::string::npos)
      << failing.body;

  // With the file gone, the directory can be made again. This Append then succeeds, and both
  // storage_error and events_waiting leave the status.
  ASSERT_TRUE(std::filesystem::remove(data_dir));
  ASSERT_TRUE(store_->Append(makeEvent(3)));
  const std::string recovered = get("/api/status").body;
  EXPECT_EQ(recovered.find("storage_error"), std::string::npos) << recovered;
  EXPECT_EQ(recovered.find("events_waiting"), std::string::npos) << recovered;
}

TEST_F(ApiTest, DisconnectKeepsTheRecordedCountWhenTheFileCannotBeCounted) {
  sessions::State registry;
  registry.CurrentDevice = openSession();
  startApi(registry);
  const std::string path = dataPath(registry.CurrentDevice->DataFile);
  ASSERT_TRUE(store_->Rotate(path));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store_->Append(makeEvent(i)));
  // Something that cannot be read as a file now stands at the path.
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(std::filesystem::create_directory(path));

  HttpResponse response = post("/api/device/disconnect", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"event_count\":3,\"id\":\"dev-0000000f\",\"status\":\"disconnected\"}\n");
  EXPECT_NE(get("/api/devices/history").body.find("\"event_count\":3}"), std::string::npos);
}

TEST_F(ApiTest, QRCodeDecodesToNetworkURL) {
  startApi();
  HttpResponse before = get("/api/qr.png");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no network address available\n");

  const std::string url = "http://192.168.1.20:8080";
  api_->SetNetworkURL(url);
  HttpResponse png = get("/api/qr.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(png.Header("Cache-Control").value_or(""), "public, max-age=3600");
  ASSERT_GT(png.body.size(), 24u);
  // A PNG file opens with one byte followed by the letters PNG. The IHDR width is the big-endian
  // 32-bit value at offset 16.
  ASSERT_EQ(png.body.substr(1, 3), "PNG");
  // Width: a symbol of 4v+17 modules, 8 pixels each, and two 40-pixel margins.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png.body[i])); };
  // For example, a 21-module symbol (v = 1) is 21 × 8 + 80 = 248 pixels wide. Taking 248 back
  // through these checks gives 21 modules and then 4, which divides by 4.
  uint32_t width = byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
  ASSERT_EQ((width - 80) % 8, 0u);
  EXPECT_EQ(((width - 80) / 8 - 17) % 4, 0u);

  std::string file = dir_.path() + "/qr.png";
  WriteFileOrDie(file, png.body);
  // The Linux decoder (zbar-tools, installed by scripts/install-deps); a
  // Windows build cannot start it.
  if (!testing::IsExecutable("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg cannot be run here";
  // With --raw and -q, zbarimg prints only the decoded text and a line feed, which must equal the
  // network URL.
  testing::Process zbar({"/usr/bin/zbarimg", "--raw", "-q", file}, dir_.path() + "/zbar.out",
                        dir_.path() + "/zbar.err");
  ASSERT_EQ(zbar.Wait(std::chrono::seconds(20)), 0) << testing::ReadFileOrEmpty(dir_.path() + "/zbar.err");
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.path() + "/zbar.out"), url + "\n");
}

}  // namespace
}  // namespace linetally::handlers
