// The HTTP server's time limits at the program's own values, seen from
// outside the real program: a body that does not arrive within 10 s gets
// 408, an idle keep-alive connection is closed after 60 s, a download whose
// client reads nothing is ended after 60 s. They take minutes, so they run
// in scripts/test-long; http_limits_test.cc tests the same limits lowered,
// in every test run.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/http_client.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerLimitsTest, ABodyThatDoesNotArriveWithinTenSecondsGets408) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  const std::string head =
      "POST /api/device HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n";

  // Part of the body, then nothing.
  TestClient silent(program.port());
  ASSERT_TRUE(silent.Send(head + "{\"ip\":"));
  // A body trickled a byte a second never completes in time either.
  TestClient trickle(program.port());
  ASSERT_TRUE(trickle.Send(head));
  std::optional<HttpResponse> trickled;
  for (int i = 0; i < 30 && !trickled; ++i) {
    if (!trickle.Send(" ")) break;
    trickled = trickle.ReadResponse(false, 1s);
  }
  ASSERT_TRUE(trickled);
  EXPECT_EQ(trickled->status, 408);
  std::optional<HttpResponse> stopped = silent.ReadResponse(false, 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 408);
  EXPECT_EQ(program.Get("/api/status").status, 200);
}

TEST(ServerLimitsTest, AnIdleKeepAliveConnectionIsClosedAfterSixtySeconds) {
  TempDir dir;
  Program program(dir.Join("state"), dir.path());
  TestClient client(program.port());
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(client.Send(request));
  std::optional<HttpResponse> first = client.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Idle for longer than a header may take: the connection still serves.
  EXPECT_FALSE(client.WaitClosed(15s));
  ASSERT_TRUE(client.Send(request));
  std::optional<HttpResponse> second = client.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // Then idle until the server gives up on it.
  EXPECT_TRUE(client.WaitClosed(80s));
}

TEST(ServerLimitsTest, ADownloadWhoseClientReadsNothingIsClosedAfterSixtySeconds) {
  TempDir dir;
  // More than the socket buffers on both sides hold.
  const int last = WriteClosedSession(dir.Join("state"), "dev-0000abcd", 20u << 20);
  Program program(dir.Join("state"), dir.path());

  TestClient stalled(program.port());
  ASSERT_TRUE(
      stalled.Send("GET /api/devices/dev-0000abcd/export/csv HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::optional<HttpResponse> head = stalled.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Meanwhile other clients are served.
  EXPECT_EQ(program.Get("/api/status").status, 200);

  // Read nothing for longer than the limit, then everything: the download
  // was cut short (its last record never came) and the connection closed.
  std::this_thread::sleep_for(70s);
  bool closed = false;
  std::string rest = stalled.ReadToClose(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GT(rest.size(), 0u);
  EXPECT_EQ(rest.find("\n" + std::to_string(last) + ","), std::string::npos);
  EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(program.Get("/api/status").status, 200);
}

}  // namespace
}  // namespace linetally::testing
