// The program against hostile clients and faulty devices, black-box: the
// real binary, a temporary state directory, 127.0.0.1 (and ::1) only. Each
// test reproduces one attack and checks that it is refused or bounded.

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/lomasim.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

std::string connectBody(const std::string& ip, const std::string& extra = "") {
  return "{\"ip\":\"" + ip + "\",\"device_type\":\"iq4\"" + extra + "}";
}

// Sends one POST with the given Host and Origin headers (none when empty)
// and reads the answer.
HttpResponse postWithHost(int port, const std::string& target, const std::string& host,
                          const std::string& origin = "") {
  TestClient client(port);
  // The request is written by hand so that Host and Origin can be any text, including names this
  // machine does not answer to.
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  // Content-Length: 0 lets the server route the POST without waiting for a body. Connection: close
  // ends the exchange after one answer.
  request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // A failed send, or an answer that cannot be read, gives a default-constructed HttpResponse, so
  // the status checks fail instead of crashing.
  if (!client.Send(request)) return {};
  return client.ReadResponse().value_or(HttpResponse{});
}

// This machine's first IPv4 address that is not a loopback one, if any.
std::string ownNetworkAddress() {
  auto interfaces = platform::ListInterfaces();
  // With no interface list, or (below) no non-loopback IPv4 address, the result is empty, and the
  // caller then adds nothing.
  if (!interfaces) return "";
  for (const platform::NetworkInterface& iface : *interfaces) {
    if (iface.loopback) continue;
    for (const std::vector<uint8_t>& a : iface.addresses) {
      if (a.size() != 4) continue;
      return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    }
  }
  return "";
}

TEST(HostileDeviceTest, AnAnswerOfSixtyThousandEmptyFieldsIsAParseError) {
  TempDir dir;
  // The simulator is asked for an oversized general answer. The expected message reports 60001
  // fields against a cap of 1024, and the connect ends in 422 instead of taking the program down.
  Lomasim device({"--type", "iq4", "--quiet", "--many-fields", "60000"});
  ASSERT_TRUE(device.ok());
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(device.port());
  HttpResponse answer = program.Post("/api/device", connectBody("127.0.0.1", ",\"port\":" + port));
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body,
            "{\"error\":\"could not communicate with device at 127.0.0.1:" + port +
                ": failed to parse general response: invalid response: too many fields: "
                "got 60001, at most 1024. Check that the device type is right.\"}\n");
  // The program must still serve after rejecting the oversized answer.
  EXPECT_EQ(program.Get("/api/status").status, 200);
}

TEST(HostileClientTest, PostsWhoseHostIsNotThisMachineAreRefused) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(program.port());
  // `refused` is the JSON body of the Host/Origin refusal. `passed` is the 409 body a disconnect
  // gets once past that check with no device connected, so a match proves the check was passed
  // without needing a device.
  const std::string refused = "{\"error\":\"cross-origin request refused\"}\n";
  const std::string passed = "{\"error\":\"no device is connected\"}\n";

  // DNS rebinding: a foreign name in Host, and the same name in Origin.
  HttpResponse rebound = postWithHost(program.port(), "/api/device/disconnect",
                                      "evil.example:" + port, "http://evil.example:" + port);
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, refused);
  // A foreign Host with no Origin at all must be refused just the same.
  HttpResponse no_origin =
      postWithHost(program.port(), "/api/device/disconnect", "evil.example:" + port);
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.body, refused);
  HttpResponse phone = postWithHost(program.port(), "/api/network/enable", "evil.example:" + port);
  EXPECT_EQ(phone.status, 403);
  // This route answers the refusal as plain text, not as JSON like the device routes.
  EXPECT_EQ(phone.body, "cross-origin request refused\n");

  // The names this machine answers to keep working, the network address
  // that phones use included.
  std::vector<std::string> own = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  // The machine's host name is an accepted Host only when it is known and not empty.
  if (auto name = platform::HostName(); name && !name->empty()) own.push_back(*name + ":" + port);
  // The non-loopback IPv4 address is added only when one exists; otherwise only the loopback and
  // host names are covered.
  if (std::string address = ownNetworkAddress(); !address.empty()) {
    own.push_back(address + ":" + port);
  }
  for (const std::string& host : own) {
    // Each accepted Host is paired with a matching Origin, and `<< host` names the one that
    // failed.
    HttpResponse answer =
        postWithHost(program.port(), "/api/device/disconnect", host, "http://" + host);
    EXPECT_EQ(answer.status, 409) << host;
    EXPECT_EQ(answer.body, passed) << host;
  }
}

// Sends one GET with the given Host header and reads the answer.
HttpResponse getWithHost(int port, const std::string& target, const std::string& host) {
  // Like postWithHost, but a bodiless GET with no Origin header.
  TestClient client(port);
  if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: " + host +
                   "\r\nConnection: close\r\n\r\n"))
    return {};
  return client.ReadResponse().value_or(HttpResponse{});
}

// After DNS rebinding a foreign page reads with its own name in Host: no
// route, GET included, answers it; and no other site's page may read the
// live stream (no "Access-Control-Allow-Origin").
TEST(HostileClientTest, OnlyTheDashboardReadsTheData) {
  TempDir dir;
  // The result must be positive, so the session really holds events that a refusal could leak.
  const int last = WriteClosedSession(dir.Join("state"), "dev-0000abcd", 4096);
  ASSERT_GT(last, 0);
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(program.port());
  // Data routes, the page root and an unknown path are all checked. The unknown path must also
  // answer 403, so the Host check comes before routing.
  const std::string targets[] = {"/api/status",
                                 "/api/devices/history",
                                 "/api/devices/dev-0000abcd/events",
                                 "/api/devices/dev-0000abcd/export/csv",
                                 "/api/devices/dev-0000abcd/series",
                                 "/api/devices/dev-0000abcd/report",
                                 "/api/events/stream",
                                 "/",
                                 "/nothing-here"};
  for (const std::string& target : targets) {
    HttpResponse foreign = getWithHost(program.port(), target, "evil.example:" + port);
    EXPECT_EQ(foreign.status, 403) << target;
    EXPECT_EQ(foreign.body, "cross-origin request refused\n") << target;
    // Besides the status, the refusal body must not carry the device id.
    EXPECT_EQ(foreign.body.find("dev-0000abcd"), std::string::npos) << target;
  }
  // All three loopback Host forms still reach the data.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(getWithHost(program.port(), "/api/status", host).status, 200) << host;
    EXPECT_EQ(getWithHost(program.port(), "/api/devices/dev-0000abcd/series", host).status, 200)
        << host;
  }

  EventStream stream(program.port(), "/api/events/stream");
  ASSERT_EQ(stream.status(), 200);
  // The stream's head must carry no Access-Control header of any kind, so no CORS grant lets
  // another origin read it.
  EXPECT_EQ(stream.head().find("Access-Control"), std::string::npos) << stream.head();
}

TEST(HostileClientTest, ConnectAddressesAreCheckedAndTheirPortUsed) {
  TempDir dir;
  Lomasim device({"--type", "iq4", "--quiet"});
  ASSERT_TRUE(device.ok());
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(device.port());
  // Each malformed address below must get 400 with this exact body.
  const std::string invalid = "{\"error\":\"invalid ip address\"}\n";
  // In order: an escaped NUL and a tab inside the address, a space, a port given both in the
  // address and in the port field, a port above 65535, an empty port after the colon, and an
  // unclosed bracket.
  const std::string refused_bodies[] = {
      connectBody("127.0.0.1\\u0000evil"),
      connectBody("127.0.0.1\\tx"),
      connectBody("127.0. 0.1"),
      connectBody("127.0.0.1:" + port, ",\"port\":" + port),
      connectBody("127.0.0.1:99999"),
      connectBody("127.0.0.1:"),
      connectBody("[::1"),
  };
  for (const std::string& body : refused_bodies) {
    HttpResponse answer = program.Post("/api/device", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, invalid) << body;
  }

  // The port written with the address is the one tested and polled; the
  // address is recorded without it.
  HttpResponse connected = program.Post("/api/device", connectBody("127.0.0.1:" + port));
  ASSERT_EQ(connected.status, 200) << connected.body;
  // The connect reply names the bare address.
  EXPECT_NE(connected.body.find("\"ip\":\"127.0.0.1\",\"message\":\"Connected to Metal Detector at 127.0.0.1\""),
            std::string::npos)
      << connected.body;
  // The collector log shows address:port, which proves that the port embedded in the address is
  // the one dialled.
  EXPECT_TRUE(program.WaitForLog("msg=\"collector starting\" address=127.0.0.1:" + port, 10s)) << program.Log();
  HttpResponse status = program.Get("/api/status");
  EXPECT_NE(status.body.find("\"ip\":\"127.0.0.1\",\"type\":\"iq4\""), std::string::npos) << status.body;
  // The disconnect must succeed, which confirms the connect left a device connected.
  EXPECT_EQ(program.Post("/api/device/disconnect").status, 200);
}

TEST(HostileClientTest, AnIPv6LiteralIsDialled) {
  TempDir dir;
  Lomasim device({"--type", "iq4", "--quiet", "--listen", "[::1]:0"});
  // Skipped rather than failed when the simulator cannot listen on ::1.
  if (!device.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Program program(dir.Join("state"), dir.path());
  const std::string port = std::to_string(device.port());
  // The bare and the bracketed forms are both accepted and answered as bare ::1. Each round
  // disconnects, so the next connect starts with no device.
  for (const std::string& ip : {std::string("::1"), std::string("[::1]")}) {
    HttpResponse connected = program.Post("/api/device", connectBody(ip, ",\"port\":" + port));
    ASSERT_EQ(connected.status, 200) << ip << ": " << connected.body;
    EXPECT_NE(connected.body.find("\"ip\":\"::1\""), std::string::npos) << connected.body;
    HttpResponse disconnected = program.Post("/api/device/disconnect");
    EXPECT_EQ(disconnected.status, 200) << disconnected.body;
  }
  // The log brackets the IPv6 address before the port.
  EXPECT_TRUE(program.WaitForLog("msg=\"collector starting\" address=[::1]:" + port, 10s)) << program.Log();
}

TEST(HostileClientTest, OnlyOneConnectOrDisconnectWaits) {
  TempDir dir;
  // A device that never answers keeps each connection test busy for its
  // 5-second deadline.
  Lomasim device({"--type", "iq4", "--quiet", "--silent"});
  ASSERT_TRUE(device.ok());
  Program program(dir.Join("state"), dir.path());
  const std::string body = connectBody("127.0.0.1", ",\"port\":" + std::to_string(device.port()));
  // The first connect runs on its own thread. Waiting for its "testing connection" log line makes
  // sure the later two requests arrive while it is busy.
  auto first = std::async(std::launch::async, [&] { return program.Post("/api/device", body); });
  ASSERT_TRUE(program.WaitForLog("msg=\"testing connection\"", 10s)) << program.Log();
  // While the first one tests the device, one of these two waits for its
  // turn and the other is refused at once, whichever comes first.
  auto second = std::async(std::launch::async, [&] { return program.Post("/api/device", body); });
  auto third = std::async(std::launch::async, [&] { return program.Post("/api/device/disconnect"); });
  // Both futures are awaited before counting. Arrival order decides which of the two waits, so
  // either outcome is accepted.
  std::vector<HttpResponse> later = {second.get(), third.get()};
  const std::string busy = "{\"error\":\"another connect or disconnect is in progress\"}\n";
  int refused = 0;
  for (const HttpResponse& answer : later) {
    if (answer.body == busy) {
      EXPECT_EQ(answer.status, 409);
      ++refused;
    } else {
      // The one that waited ends in 422 for a connect that fails against the silent device, or in
      // 409 for a disconnect with nothing connected.
      EXPECT_TRUE(answer.status == 422 || answer.status == 409) << answer.status << " " << answer.body;
    }
  }
  // Exactly one of the two is refused as busy: only one request may wait for its turn.
  EXPECT_EQ(refused, 1);
  // The first connect fails with 422 once the silent device's deadline passes.
  EXPECT_EQ(first.get().status, 422);
}

// One event line as the store writes it, about 300 bytes.
std::string eventLine(int id) {
  // The id sets both the record's identity and its count (id 3 gives "21"). The 200-character note
  // pads each line to about 300 bytes.
  return "{\"id\":" + std::to_string(id) +
         ",\"timestamp\":\"2026-01-27T14:30:45.5Z\",\"device_ip\":\"127.0.0.1\",\"command\":\"general\","
         "\"success\":true,\"data\":{\"count\":\"" + std::to_string(id * 7) + "\",\"note\":\"" +
         std::string(200, 'x') + "\"}}";
}

TEST(HostileClientTest, APastSessionLargerThanTheWriteBlocksIsAnsweredUnchanged) {
  TempDir dir;
  const std::string state_dir = dir.Join("state");
  // This also makes the data directory, where the program looks for the file named by data_file.
  std::filesystem::create_directories(state_dir + "/data");
  WriteFileOrDie(
      state_dir + "/state.json",
      "{\"device_history\":[{\"id\":\"dev-0a1b2c3d\",\"ip\":\"127.0.0.1\",\"type\":\"iq4\","
      "\"connected_at\":\"2026-01-27T14:30:45Z\",\"disconnected_at\":\"2026-01-27T15:30:45Z\","
      "\"data_file\":\"events-dev-0a1b2c3d.jsonl\",\"event_count\":1000}]}");
  // 1000 events (about 300 KB, several write blocks), a broken line and a
  // line with blanks, which is answered in the compact form.
  std::string file;
  // `file` is what goes on disk; `events` is the expected JSON of each answered event, in order.
  std::vector<std::string> events;
  for (int id = 1; id <= 1000; ++id) {
    file += eventLine(id) + "\n";
    events.push_back(eventLine(id));
    // A line that is not JSON follows event 500. It is in `file` but not in `events`, so the
    // answer must skip it.
    if (id == 500) file += "{\"id\":broken\n";
  }
  // Event 1001 has spaces after its colons and a CRLF ending. Its expected form is compact, with
  // device_ip set to an empty string because the line lacks it.
  file += "{\"id\": 1001, \"timestamp\": \"2026-01-27T14:30:45Z\", \"command\": \"error\", \"success\": false, "
          "\"error\": \"x\"}\r\n";
  events.push_back("{\"id\":1001,\"timestamp\":\"2026-01-27T14:30:45Z\",\"device_ip\":\"\",\"command\":\"error\","
                   "\"success\":false,\"error\":\"x\"}");
  WriteFileOrDie(state_dir + "/data/events-dev-0a1b2c3d.jsonl", file);
  // answer(from) is the expected JSON array of events[from..end] plus a newline; answer(0) is the
  // full list.
  auto answer = [&](size_t from) {
    std::string body = "[";
    for (size_t i = from; i < events.size(); ++i) {
      if (i > from) body += ",";
      body += events[i];
    }
    return body + "]\n";
  };

  Program program(state_dir, dir.path());
  HttpResponse all = program.Get("/api/devices/dev-0a1b2c3d/events");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type"), "application/json");
  EXPECT_EQ(all.body, answer(0));
  // Each limit gives the last `limit` events, and limits above the 1001 total give them all: 7
  // gives answer(994), and 5000 gives answer(0).
  for (size_t limit : {size_t(1), size_t(7), size_t(600), size_t(1001), size_t(5000)}) {
    HttpResponse tail = program.Get("/api/devices/dev-0a1b2c3d/events?limit=" + std::to_string(limit));
    EXPECT_EQ(tail.body, answer(events.size() - std::min(limit, events.size()))) << limit;
  }
}

TEST(HostileRegistryTest, ADataFileOutsideTheDataDirectoryStopsTheStart) {
  TempDir dir;
  const std::string state_dir = dir.Join("state");
  std::filesystem::create_directories(state_dir);
  WriteFileOrDie(
      state_dir + "/state.json",
      "{\"device_history\":[{\"id\":\"dev-0a1b2c3d\",\"ip\":\"127.0.0.1\",\"type\":\"iq4\","
      "\"connected_at\":\"2026-01-27T14:30:45Z\",\"disconnected_at\":\"2026-01-27T15:30:45Z\","
      "\"data_file\":\"../../x.jsonl\",\"event_count\":3}]}");
  // Run as a bare Process rather than Program, so the exit code and stderr can be checked. Port 0
  // lets the system pick a free port.
  Process process({ProgramPath(), "-state-dir", state_dir, "-port", "0"}, dir.Join("run.out"),
                  dir.Join("run.err"), {{"BROWSER", "none"}});
  // The start must end with exit code 1 within 20 s instead of serving with a data_file that
  // leaves the data directory.
  EXPECT_EQ(process.Wait(20s), 1);
  const std::string err = ReadFileOrEmpty(dir.Join("run.err"));
  // stderr must name both the record and the rejected file name.
  EXPECT_NE(err.find("Error: parse state file: device record \"dev-0a1b2c3d\": data_file \"../../x.jsonl\" "
                     "is not a plain file name\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace linetally::testing
