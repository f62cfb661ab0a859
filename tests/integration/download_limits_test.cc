// The bounds of the downloads, seen from outside the real program: beyond
// the downloads made at once a download waits for its turn and is refused
// when none comes within a minute, and beyond the stalled downloads held
// the next one that stalls is ended. Each case takes a minute or more and
// depends on the downloads keeping pace, so these run from scripts/test-long
// on a quiet machine, not in the everyday suite.

#include <atomic>
#include <memory>
#include <optional>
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

// Downloads made at once, and stalled downloads held at once.
constexpr int kRunningDownloads = 32;
constexpr int kStalledDownloads = 64;

// A download read at a steady pace in a thread of its own until Stop: fast
// enough that it never counts as stalled, slow enough that it lasts.
class SteadyDownload {
 public:
  SteadyDownload(int port, const std::string& target) : client_(port) {
    ok_ = client_.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    thread_ = std::thread([this] { run(); });
  }
  ~SteadyDownload() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Whether it was answered 200 and went on until stopped, cut by nobody.
  bool RanUntilStopped() const { return ok_ && status_ == 200 && !ended_early_; }
  int status() const { return status_; }

 private:
  static constexpr size_t kBytesPerSecond = 512 * 1024;

  void run() {
    std::optional<HttpResponse> head = client_.ReadHead(20s);
    if (!head) return;
    status_ = head->status;
    if (status_ != 200) return;
    auto start = std::chrono::steady_clock::now();
    size_t received = 0;
    while (!stop_) {
      std::optional<std::string> chunk = client_.ReadChunk(1s);
      if (!chunk && !client_.closed()) continue;  // a busy server, not an end
      if (!chunk || chunk->empty()) {
        ended_early_ = true;
        return;
      }
      received += chunk->size();
      std::this_thread::sleep_until(start + std::chrono::microseconds(received * 1'000'000 / kBytesPerSecond));
    }
  }

  TestClient client_;
  bool ok_ = false;
  std::atomic<int> status_{0};
  std::atomic<bool> ended_early_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DownloadLimitsTest, BeyondTheDownloadsMadeAtOnceADownloadWaitsThenIsRefused) {
  TempDir dir;
  // Long enough that the steady downloads outlast the wait.
  WriteClosedSession(dir.Join("state"), "dev-0000abcd", 48u << 20);
  Program program(dir.Join("state"), dir.path());
  const std::string target = "/api/devices/dev-0000abcd/export/csv";

  std::vector<std::unique_ptr<SteadyDownload>> running;
  for (int i = 0; i < kRunningDownloads; ++i) running.push_back(std::make_unique<SteadyDownload>(program.port(), target));

  // One more waits for a turn, and is refused when none comes in time;
  // meanwhile other requests are answered.
  TestClient waiting(program.port());
  ASSERT_TRUE(waiting.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(program.Get("/api/status").status, 200);
  std::optional<HttpResponse> refused = waiting.ReadResponse(false, 90s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("too many downloads at once, try again later"), std::string::npos) << refused->body;

  for (auto& download : running) {
    download->Stop();
    EXPECT_TRUE(download->RanUntilStopped()) << "status " << download->status();
  }
  // Clients that leave give their turns back.
  running.clear();
  TestClient next(program.port());
  ASSERT_TRUE(next.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<HttpResponse> head = next.ReadHead(20s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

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
    ASSERT_TRUE(client->Send("GET /api/devices/dev-0000abcd/export/csv HTTP/1.1\r\nHost: x\r\n\r\n"));
    stalled.push_back(std::move(client));
  }
  EXPECT_TRUE(program.WaitForLog("too many stalled downloads", 45s, extra)) << program.Log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(program.Log(), "too many stalled downloads"), extra);
  EXPECT_EQ(program.Get("/api/status").status, 200);
}

}  // namespace
}  // namespace linetally::testing
