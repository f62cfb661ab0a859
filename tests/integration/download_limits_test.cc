// The bounds of the downloads, seen from outside the real program: beyond
// the stalled downloads held, the next one that stalls is ended at once
// instead of after the stalled-writer limit. It holds about a hundred
// downloads and depends on all of them stalling within the minute, so it
// runs from scripts/test-long on a quiet machine, not in the everyday suite.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/http_client.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// Stalled downloads held at once.
constexpr int kStalledDownloads = 64;

TEST(DownloadLimitsTest, BeyondTheStalledDownloadsHeldTheNextThatStallsIsEnded) {
  TempDir dir;
  // More than the socket buffers on both sides hold.
  WriteClosedSession(dir.Join("state"), "dev-0000abcd", 20u << 20);
  Program program(dir.Join("state"), dir.path());

  // Downloads whose clients read nothing: each stalls, and all beyond the
  // ones held are ended at once instead of after the stalled-writer limit.
  const int extra = 20;
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < kStalledDownloads + extra; ++i) {
    auto client = std::make_unique<TestClient>(program.port());
    ASSERT_TRUE(client->Send(
        "GET /api/devices/dev-0000abcd/export/csv HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    stalled.push_back(std::move(client));
  }
  EXPECT_TRUE(program.WaitForLog("too many stalled downloads", 45s, extra)) << program.Log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(program.Log(), "too many stalled downloads"), extra);
  EXPECT_EQ(program.Get("/api/status").status, 200);
}

}  // namespace
}  // namespace linetally::testing
