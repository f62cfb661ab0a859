// Tests of the shared test helpers themselves: every other suite trusts
// their framing, waiting and clean-up. The process tests run /bin/sh and
// read /proc: this suite runs on Linux.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "tests/common/fake_clock.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback.h"
#include "tests/common/platform_testing.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// Serves one connection on 127.0.0.1: reads the request head (and a body of
// its Content-Length), records it, writes `answer` in the given pieces and
// closes, unless `keep_open`.
class CannedServer {
 public:
  // listener_ is built before the body runs, so port() is valid once the constructor returns,
  // before serve has accepted.
  explicit CannedServer(std::vector<std::string> pieces, bool keep_open = false)
      : pieces_(std::move(pieces)), keep_open_(keep_open) {
    EXPECT_TRUE(listener_.listening());
    thread_ = std::thread([this] { serve(); });
  }
  // Joining waits for serve to finish; with keep_open the connection stays open until conn_ is
  // destroyed after the join.
  ~CannedServer() { thread_.join(); }

  int port() const { return listener_.port(); }
  // The request as received; read once the client has its answer.
  const std::string& request() const { return request_; }

 private:
  // One 10-second deadline covers accepting and every read; with no connection, request_ stays
  // empty.
  void serve() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    conn_ = listener_.Accept(deadline);
    if (conn_ == nullptr) return;
    // Reads until the blank line ending the head is in and the declared body follows it: a blank
    // line starting at byte 80 with Content-Length: 2 needs 80 + 4 + 2 = 86 bytes. Anything but
    // data ends the loop.
    while (request_.find("\r\n\r\n") == std::string::npos ||
           request_.size() < request_.find("\r\n\r\n") + 4 + declaredLength()) {
      if (conn_->ReceiveSome(deadline, &request_) != LoopbackConnection::Received::kData) break;
    }
    // 5 ms between pieces gives the client a chance to read each before the next arrives.
    for (const std::string& piece : pieces_) {
      if (!conn_->SendAll(piece)) break;
      std::this_thread::sleep_for(5ms);
    }
    if (!keep_open_) conn_->Close();
  }
  // 16 is the length of the header name with its colon and space; the match is case-sensitive, and
  // no such header means no body.
  size_t declaredLength() const {
    size_t at = request_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
  }

  std::vector<std::string> pieces_;
  bool keep_open_;
  LoopbackListener listener_;
  std::unique_ptr<LoopbackConnection> conn_;  // the served connection, closed with the object
  std::string request_;
  std::thread thread_;
};

TEST(FetchTest, ReadsEveryFramingAndKeepsWhatFollowsTheResponse) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
  };
  // Chunk sizes are hex: a declares the ten bytes 0123456789. The broken chunk declares 3 and
  // carries 4, the cut-short body sends 5 of 10 before closing, and any such fault gives status 0
  // and an empty body.
  const Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, 200, "hello"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "a\r\n0123456789\r\n0\r\n\r\n"},
       200,
       "abc0123456789"},
      {"until close", {"HTTP/1.1 404 Not Found\r\n\r\nno ", "such page"}, 404, "no such page"},
      {"continue first",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       201,
       "ok"},
      // Bytes beyond the declared length are a server fault a test must see.
      {"too many bytes", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, 200, "okEXTRA"},
      {"broken chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"}, 0, ""},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, 0, ""},
      {"no head", {"garbage\r\n\r\n"}, 0, ""},
  };
  for (const Case& c : cases) {
    CannedServer server(c.pieces);
    HttpResponse response = Fetch(server.port(), "GET", "/x");
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

TEST(FetchTest, SendsOneClosingRequestWithHeadersAndBody) {
  // Fetch writes Host with the port, Connection: close, the caller's headers, then a
  // Content-Length of the body's size, 2 for {}. Header lookup ignores case, an empty value reads
  // as empty, a missing header as nothing, and head stops before the blank line.
  CannedServer server({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n"});
  HttpResponse response = Fetch(server.port(), "POST", "/api/device", {{"Origin", "http://a.example"}}, "{}");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.request(),
            "POST /api/device HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\nOrigin: http://a.example\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(response.Header("content-type"), "text/plain");
  EXPECT_EQ(response.Header("X-Empty"), "");
  EXPECT_FALSE(response.Header("Content-Disposition").has_value());
  EXPECT_EQ(response.head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Empty:\r\nContent-Length: 0");

  // A POST without a body still says so; nothing listening gives status 0.
  CannedServer empty({"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(Fetch(empty.port(), "POST", "/p").status, 204);
  EXPECT_NE(empty.request().find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << empty.request();
  // PickFreePort gives a port nothing listens on, so the connection is refused.
  EXPECT_EQ(Fetch(PickFreePort(), "GET", "/").status, 0);
}

TEST(EventStreamTest, FramesAcrossChunksThenTheEnd) {
  // The chunk sizes are hex: 9 holds data: one, 2 holds the two line feeds ending that event, and
  // 16 (22) holds a comment event and a data event of 11 bytes each, so events are split and
  // joined across chunks. The zero chunk ends the stream.
  CannedServer server({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                       "9\r\ndata: one\r\n", "2\r\n\n\n\r\n",
                       "16\r\n: comment\n\ndata: two\n\n\r\n", "0\r\n\r\n"});
  EventStream stream(server.port(), "/api/events/stream");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(stream.Next(5s), "one");
  EXPECT_EQ(stream.Next(5s), ": comment");
  EXPECT_EQ(stream.Next(5s), "two");
  EXPECT_TRUE(stream.WaitClosed(5s));
  EXPECT_EQ(stream.Next(100ms), std::nullopt);
}

TEST(EventStreamTest, AnOpenStreamIsNotClosed) {
  // The head arrives but no chunk and no close, so Next and WaitClosed both run out their time.
  CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}, /*keep_open=*/true);
  EventStream stream(server.port(), "/s");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.Next(50ms), std::nullopt);
  EXPECT_FALSE(stream.WaitClosed(50ms));
}

TEST(ProcessTest, ExitStatusSignalsAndEnvironment) {
  TempDir dir;
  // Set in this process before the child starts and removed after: the child got its copy at
  // start, so it sees KEPT inherited, GONE removed by the change and SET added.
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_KEPT", "kept"));
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_GONE", "gone"));
  Process shell({"/bin/sh", "-c", "echo \"$LINETALLY_TEST_KEPT ${LINETALLY_TEST_GONE-unset} $LINETALLY_TEST_SET\"; "
                                  "echo oops >&2; exit 3"},
                dir.Join("out"), dir.Join("err"),
                {{"LINETALLY_TEST_GONE", std::nullopt}, {"LINETALLY_TEST_SET", "set"}});
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_KEPT", std::nullopt));
  ASSERT_TRUE(platform::SetEnv("LINETALLY_TEST_GONE", std::nullopt));
  ASSERT_TRUE(shell.started());
  EXPECT_EQ(shell.Wait(10s), 3);
  EXPECT_FALSE(shell.running());
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("out")), "kept unset set\n");
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("err")), "oops\n");

  // Both streams in one file share a descriptor. A stop by the terminate signal shows as 128 plus
  // its number.
  Process sleeper({"/bin/sleep", "30"}, dir.Join("out"), dir.Join("out"));
  ASSERT_TRUE(sleeper.started());
  EXPECT_EQ(sleeper.Wait(20ms), std::nullopt);
  EXPECT_TRUE(sleeper.running());
  sleeper.Signal(platform::Signals().terminate);
  EXPECT_EQ(sleeper.Wait(10s), 128 + platform::Signals().terminate);

  // A program that cannot be run leaves started() false, and Wait and ReadLine give nothing at
  // once.
  Process missing({dir.Join("no-such-program")}, dir.Join("out"), dir.Join("err"));
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.Wait(10ms), std::nullopt);
  EXPECT_EQ(missing.ReadLine(10ms), std::nullopt);
}

// The signal masks of a /proc/<pid>/status text: "SigBlk" and "SigIgn".
struct SignalMasks {
  uint64_t blocked = 0;
  uint64_t ignored = 0;
};
// Skips each 8-character name with its tab and parses the hex number that follows;
// 0000000000001000 gives 0x1000.
SignalMasks masksIn(const std::string& status) {
  SignalMasks masks;
  for (auto [name, mask] : {std::pair{"SigBlk:\t", &masks.blocked}, std::pair{"SigIgn:\t", &masks.ignored}}) {
    size_t at = status.find(name);
    EXPECT_NE(at, std::string::npos) << status;
    if (at != std::string::npos) *mask = std::stoull(status.substr(at + 8), nullptr, 16);
  }
  return masks;
}

TEST(ProcessTest, TheChildStartsWithNothingBlockedOrIgnored) {
  TempDir dir;
  // The program's own set-up: stop signals blocked, a broken pipe ignored.
  // This test's process (the main thread, which /proc/self shows) keeps
  // them for the rest of its run, which changes nothing for the others.
  const SignalMasks before = masksIn(ReadFileOrEmpty("/proc/self/status"));
  platform::CatchStopSignals();
  const SignalMasks after = masksIn(ReadFileOrEmpty("/proc/self/status"));
  // Only bits new since CatchStopSignals count, so masks this process had from its start do not
  // sway the check; bit n - 1 stands for signal n.
  const uint64_t blocked = after.blocked & ~before.blocked;
  const uint64_t ignored = after.ignored & ~before.ignored;
  ASSERT_NE(blocked, 0u);
  ASSERT_NE(ignored & (1ull << (platform::Signals().broken_pipe - 1)), 0u);

  Process shell({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, dir.Join("out"), dir.Join("err"));
  ASSERT_EQ(shell.Wait(10s), 0) << ReadFileOrEmpty(dir.Join("err"));
  std::string status = ReadFileOrEmpty(dir.Join("out"));
  const SignalMasks child = masksIn(status);
  EXPECT_EQ(child.blocked, 0u) << status;
  // Nothing may be blocked in the child, and none of the newly ignored signals may stay ignored;
  // other ignored bits are allowed.
  EXPECT_EQ(child.ignored & ignored, 0u) << status;
}

TEST(ProcessTest, ReadLineFollowsTheOutputToItsEnd) {
  TempDir dir;
  // The sleep lets the first ReadLine get first while the shell still runs, and the last text has
  // no line feed.
  Process writer({"/bin/sh", "-c", "echo first; sleep 0.2; printf 'second\\nthird\\nno line feed'"},
                 dir.Join("out"), dir.Join("err"));
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.ReadLine(10s), "first");
  EXPECT_EQ(writer.ReadLine(10s), "second");
  EXPECT_EQ(writer.ReadLine(10s), "third");
  // The unfinished last line is not a line; the end is seen without
  // waiting out the limit.
  auto begun = std::chrono::steady_clock::now();
  // Returns when the shell ends, well before the 20 s limit; 10 s leaves slack for a slow machine.
  EXPECT_EQ(writer.ReadLine(20s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(writer.Wait(0ms), 0);

  Process quiet({"/bin/sleep", "30"}, dir.Join("quiet"), dir.Join("quiet.err"));
  // quiet writes nothing, so ReadLine gives up after 30 ms while it still runs.
  EXPECT_EQ(quiet.ReadLine(30ms), std::nullopt);
  EXPECT_TRUE(quiet.running());
}  // `quiet` is killed here

TEST(FilesTest, WriteMakesParentsReadGivesBytesAndTheDirectoryGoes) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    // The NUL and CR LF check that bytes pass unchanged; the second write checks that a shorter
    // text replaces the file.
    const std::string binary("a\0b\r\n", 5);
    WriteFileOrDie(dir.Join("x/y/z.bin"), binary);
    EXPECT_EQ(ReadFileOrEmpty(dir.Join("x/y/z.bin")), binary);
    WriteFileOrDie(dir.Join("x/y/z.bin"), "short");
    EXPECT_EQ(ReadFileOrEmpty(dir.Join("x/y/z.bin")), "short");
    EXPECT_EQ(ReadFileOrEmpty(dir.Join("missing")), "");
    // A path below a regular file cannot be made, so the program dies with its message.
    EXPECT_DEATH(WriteFileOrDie(dir.Join("x/y/z.bin/under-a-file"), "x"), "cannot write .*under-a-file");
  }
  // The TempDir went out of scope, taking its tree with it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LoopbackTest, AFreePortRefusesConnections) {
  int port = PickFreePort();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(LoopbackConnection(port).connected());
}

TEST(LogCaptureTest, CollectsRecordsFromAnyThread) {
  LogCapture logs;
  // The second record comes from another thread 20 ms later; WaitFor waits for it, and Text is the
  // lines joined in order.
  log::Info("first record", {{"n", 1}});
  std::thread later([] {
    std::this_thread::sleep_for(20ms);
    log::Warn("second record", {});
  });
  EXPECT_TRUE(logs.WaitFor("msg=\"second record\"", 5s)) << logs.Text();
  later.join();
  ASSERT_EQ(logs.Lines().size(), 2u);
  EXPECT_EQ(logs.Matching("level=INFO").size(), 1u);
  EXPECT_NE(logs.Matching("level=INFO")[0].find("msg=\"first record\" n=1\n"), std::string::npos);
  EXPECT_EQ(logs.Text(), logs.Lines()[0] + logs.Lines()[1]);
  EXPECT_FALSE(logs.WaitFor("never logged", 20ms));
}

// Waits on the fake clock end when it is advanced to their deadline, when
// they are stopped or when what they wait for is notified; real time does
// not move them.
TEST(FakeClockTest, WaitsEndByAdvanceStopOrNotifyOnly) {
  using namespace std::chrono_literals;
  FakeClock clock(Time{1782327440, 500'000'000, 0});
  const Clock::TimePoint start = clock.Now();

  std::future<bool> sleeper =
      std::async(std::launch::async, [&] { return clock.SleepUntil(start + 10s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Advancing 9999 ms leaves the sleeper waiting; 1 ms more reaches its deadline, and WallNow
  // moves with Now by the same 10 s.
  clock.Advance(9999ms);
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1ms);
  EXPECT_FALSE(sleeper.get());  // not stopped: the deadline came
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.WallNow(), (Time{1782327450, 500'000'000, 0}));

  // A stop request ends the wait with true without moving the clock.
  std::stop_source stop;
  std::future<bool> stopped = std::async(
      std::launch::async, [&] { return clock.SleepUntil(start + 1h, stop.get_token()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.request_stop();
  EXPECT_TRUE(stopped.get());

  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // The predicate turns true under mu and the notify wakes the wait, which returns true; the clock
  // still reads 10 s past start.
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return clock.WaitUntil(lock, cv, start + 1h, {}, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(clock.Now() - start, 10s);
}

}  // namespace
}  // namespace linetally::testing
