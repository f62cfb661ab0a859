// The HTTP server's bounds, seen from outside the real program: requests
// that are too large get a short answer and the server goes on serving;
// beyond the connection cap clients are turned away while the device keeps
// being polled. The time limits are tested in a second with lowered values
// (http_limits_test.cc) and at their own values, which take a minute, by
// server_limits_long_test.cc (scripts/test-long).

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/lomasim.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// The status of the answer to `raw`, sent on a new connection; 0 when none
// came.
int answerStatus(int port, const std::string& raw) {
  TestClient client(port);
  if (!client.Send(raw)) return 0;
  std::optional<HttpResponse> response = client.ReadResponse(false, 20s);
  return response ? response->status : 0;
}

TEST(ServerLimitsTest, OversizedOrMalformedRequestsGetAnAnswerAndTheServerGoesOn) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  std::string many_fields;
  for (int i = 0; i < 150; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  const std::string connect =
      "{\"ip\":\"127.0.0.1\",\"device_type\":\"iq4\",\"port\":" + std::to_string(PickFreePort()) +
      "}";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"field value of 65536 bytes",
       "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(65536, 'a') +
           "\r\n\r\n",
       431},
      {"chunked trailer of 70000 bytes",
       "POST /api/device HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       431},
      {"150 header fields",
       "GET /api/status HTTP/1.1\r\nHost: localhost\r\n" + many_fields + "\r\n", 431},
      {"malformed chunk size",
       "POST /api/device HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"body over 1 MiB",
       "POST /api/device HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n", 413},
      // Transfer codings the server does not implement: the body cannot be
      // read, so the request is not run (no connection test in the log).
      {"unknown transfer coding",
       "POST /api/device HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n" +
           connect,
       501},
      {"gzip under chunked",
       "POST /api/device HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\n{}\n\r\n0\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerStatus(program.port(), c.request), c.status) << c.name;
    EXPECT_EQ(program.Get("/api/status").status, 200) << c.name;
  }
  // A request with as many fields as a browser sends is served.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "X-Field-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(answerStatus(program.port(),
                         "GET /api/status HTTP/1.1\r\nHost: localhost\r\n" + twenty + "\r\n"),
            200);
  EXPECT_TRUE(program.process().running());
  EXPECT_EQ(program.Log().find("terminate"), std::string::npos) << program.Log();
  EXPECT_EQ(program.Log().find("testing connection"), std::string::npos) << program.Log();
}

TEST(ServerLimitsTest, BeyondTheConnectionCapClientsAreTurnedAwayAndPollingGoesOn) {
  TempDir dir;
  Lomasim device({"--type", "cw3", "--quiet"});
  ASSERT_TRUE(device.ok());
  // A low descriptor limit makes the connection cap small enough to reach.
  Program program(dir.Join("state"), dir.path(), {"/usr/bin/prlimit", "--nofile=128:256", "--"});
  HttpResponse connected = program.Post(
      "/api/device", "{\"ip\":\"127.0.0.1\",\"device_type\":\"cw3\",\"port\":" + std::to_string(device.port()) + "}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EventStream stream(program.port(), "/api/events/stream");
  ASSERT_EQ(stream.status(), 200);

  // 300 connections that send half a header and stop, kept up for 25 s
  // (two polls or more): those that were accepted time out after 10 s and
  // are replaced.
  std::vector<std::unique_ptr<TestClient>> clients;
  int refused = 0;
  auto deadline = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::erase_if(clients, [&](const std::unique_ptr<TestClient>& c) {
      std::string answer = c->ReadUntil("\r\n\r\n", 0ms);
      if (answer.starts_with("HTTP/1.1 503 ")) {
        ++refused;
        return true;
      }
      return c->closed();
    });
    while (clients.size() < 300) {
      auto client = std::make_unique<TestClient>(program.port());
      if (!client->connected()) break;
      (void)client->Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n");
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(refused, 0);
  // The live stream kept receiving the polls' events.
  std::optional<std::string> event = stream.Next(15s);
  ASSERT_TRUE(event);
  clients.clear();

  // Once the others left, the server answers again and the polls all
  // succeeded.
  HttpResponse status;
  EXPECT_TRUE(WaitUntil([&] { return (status = program.Get("/api/status")).status == 200; }, 30s));
  HttpResponse events = program.Get("/api/events?limit=1000");
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.body.find("\"success\":true"), std::string::npos);
  EXPECT_EQ(events.body.find("\"success\":false"), std::string::npos) << events.body;
  std::string log = program.Log();
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log;
}

}  // namespace
}  // namespace linetally::testing
