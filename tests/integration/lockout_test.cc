// One client address cannot lock out another, seen from outside the real
// program: connections and live streams are capped per source address and
// live streams in total, so that the technician on 127.0.0.1 still gets the
// status and the page while 127.0.0.2 (or a crowd of stream readers) holds
// everything it may. A low descriptor limit makes the caps small enough to
// reach (a quarter of the connections per address, half of them for
// streams).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/http_client.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// With 256 descriptors the program serves (256 - 128) / 2 = 64 connections:
// 16 per address, 32 live streams, 2 live streams per address.
const std::vector<std::string> kFewDescriptors = {"/usr/bin/prlimit", "--nofile=256:256", "--"};
constexpr int kConnectionsPerAddress = 16;
constexpr int kStreams = 32;
constexpr int kStreamsPerAddress = 2;

// A GET from 127.0.0.`source`; the answer's status, 0 when none came.
int getFrom(int port, int source, const std::string& target) {
  TestClient client(port, source);
  if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return 0;
  std::optional<HttpResponse> answer = client.ReadResponse();
  return answer ? answer->status : 0;
}

TEST(LockOutTest, ConnectionsHeldFromOneAddressLeaveRoomForAnother) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path(), kFewDescriptors);
  // 127.0.0.2 opens three times its share, each connection sending half a
  // header and holding on.
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 3 * kConnectionsPerAddress; ++i) {
    auto client = std::make_unique<TestClient>(program.port(), 2);
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    held.push_back(std::move(client));
  }
  // All beyond its share are turned away at once; its share waits.
  int refused = 0;
  WaitUntil(
      [&] {
        refused = 0;
        for (auto& client : held) {
          if (client->ReadUntil("\r\n\r\n", 0ms).starts_with("HTTP/1.1 503 ")) ++refused;
        }
        return refused >= 2 * kConnectionsPerAddress;
      },
      5s);
  EXPECT_EQ(refused, 2 * kConnectionsPerAddress);
  // The other address is served: the status and the page.
  EXPECT_EQ(getFrom(program.port(), 1, "/api/status"), 200);
  EXPECT_EQ(getFrom(program.port(), 1, "/"), 200);
  // 127.0.0.2 itself gets no more while it holds its share.
  EXPECT_EQ(getFrom(program.port(), 2, "/api/status"), 503);
}

TEST(LockOutTest, LiveStreamReadersLeaveRoomForEveryoneElse) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path(), kFewDescriptors);
  const std::string busy = "too many live streams, try again later\n";

  // One address gets its streams and no more; the one turned away is told
  // to close.
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kStreamsPerAddress; ++i) {
    streams.push_back(std::make_unique<EventStream>(program.port(), "/api/events/stream", 2));
    ASSERT_EQ(streams.back()->status(), 200);
  }
  {
    TestClient extra(program.port(), 2);
    ASSERT_TRUE(extra.Send("GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::optional<HttpResponse> answer = extra.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, busy);
    EXPECT_EQ(answer->Header("Connection"), "close");
  }

  // Readers from many addresses fill every stream place there is ...
  for (int source = 3; static_cast<int>(streams.size()) < kStreams; ++source) {
    for (int i = 0; i < kStreamsPerAddress && static_cast<int>(streams.size()) < kStreams; ++i) {
      streams.push_back(
          std::make_unique<EventStream>(program.port(), "/api/events/stream", source));
      ASSERT_EQ(streams.back()->status(), 200) << source;
    }
  }
  // ... and the next one, from an address that holds none, is turned away,
  EXPECT_EQ(getFrom(program.port(), 100, "/api/events/stream"), 503);
  // while the status and the page still answer, from any address.
  EXPECT_EQ(getFrom(program.port(), 1, "/api/status"), 200);
  EXPECT_EQ(getFrom(program.port(), 100, "/api/status"), 200);
  EXPECT_EQ(getFrom(program.port(), 1, "/"), 200);

  // A stream that ends gives its place back.
  streams.pop_back();
  bool reopened = WaitUntil(
      [&] {
        EventStream again(program.port(), "/api/events/stream", 100);
        return again.status() == 200;
      },
      10s);
  EXPECT_TRUE(reopened);
}

}  // namespace
}  // namespace linetally::testing
