/*
 * Checks Server's connection handling through real sockets, with no mocks. Each test fills a
 * Router, starts a server on a free port through startServer, with ServerLimits when a limit is
 * under test, and talks to it with Fetch or a TestClient. Handlers often block on promises or
 * atomics so that a connection is held in a known state while the test sends, closes or shuts
 * down. The tests cover keep-alive, chunked, flushed and length-bound bodies, size and time
 * limits, bind errors, WatchDone, graceful and deadline-bound shutdown, stalled writers and the
 * connection cap.
 */
#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tests/common/http_client.h"
#include "tests/common/process.h"

namespace linetally::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Fetch;
using testing::TestClient;

// On a failed Listen this records a test failure and returns nullptr; otherwise the server is
// already started when returned.
std::unique_ptr<Server> startServer(Router* router, ServerLimits limits = {}) {
  auto server = Server::Listen(0, router, limits);
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  int calls = 0;
  // Each request increments calls, so bodies "1", "2", "3" on one connection show that three
  // requests were each dispatched over the kept connection.
  router.Handle("GET /n", [&](ResponseWriter& w, Request&) { (void)w.Write(std::to_string(++calls)); });
  auto server = startServer(&router);
  TestClient client(server->port());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

TEST(ServerTest, LargeAndFlushedBodiesArriveWhole) {
  Router router;
  // 307207 bytes, with a changing letter every 1000 bytes, so a lost, doubled or misplaced piece
  // changes the content.
  std::string big(300 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  router.Handle("GET /big", [&](ResponseWriter& w, Request&) {
    // Mixed piece sizes, some past the writer's buffer.
    size_t pos = 0;
    size_t step = 1;
    while (pos < big.size()) {
      size_t n = std::min(step, big.size() - pos);
      ASSERT_TRUE(w.Write(std::string_view(big).substr(pos, n)));
      pos += n;
      // Pieces run 1, 4, 13, 40, 121, 364 and so on, from single bytes to pieces past the writer's
      // buffer; the last one is cut to what is left.
      step = step * 3 + 1;
    }
  });
  router.Handle("GET /flushed", [](ResponseWriter& w, Request&) {
    (void)w.Write("one,");
    (void)w.Flush();
    (void)w.Write("two");
  });
  router.Handle("GET /declared", [](ResponseWriter& w, Request&) {
    // With a declared length of 3, writing "abc" fills it and the extra "d" is refused, which
    // Write reports by returning false.
    w.SetHeader("Content-Length", "3");
    EXPECT_TRUE(w.Write("abc"));
    EXPECT_FALSE(w.Write("d"));
  });
  auto server = startServer(&router);
  auto big_response = Fetch(server->port(), "GET", "/big");
  EXPECT_EQ(big_response.status, 200);
  // The handler set no length and wrote more than fits at once, so the response is chunked.
  EXPECT_EQ(big_response.Header("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_TRUE(big_response.body == big);
  auto flushed = Fetch(server->port(), "GET", "/flushed");
  EXPECT_EQ(flushed.body, "one,two");

  // A declared length is kept: bytes beyond it are refused, and the
  // connection stays usable.
  TestClient declared(server->port());
  // Pipelined: the second response parses only if the first sent exactly the 3 declared bytes.
  ASSERT_TRUE(declared.Send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\nGET /flushed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = declared.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "abc");
  auto second = declared.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "one,two");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /flushed HTTP/1.0\r\n\r\n"));
  auto old = client.ReadResponse();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "one,two");
}

TEST(ServerTest, RequestLimits) {
  Router router;
  router.Handle("POST /echo", [](ResponseWriter& w, Request& r) { (void)w.Write(r.body()); });
  ServerLimits limits;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 1000;
  limits.read_header_timeout = 300ms;
  auto server = startServer(&router, limits);

  auto echoed = Fetch(server->port(), "POST", "/echo", {}, "hello");
  EXPECT_EQ(echoed.body, "hello");
  // One byte over max_body_bytes of 1000 gives 413.
  auto too_big = Fetch(server->port(), "POST", "/echo", {}, std::string(1001, 'b'));
  EXPECT_EQ(too_big.status, 413);
  // A 5000-byte header value is past max_header_bytes of 4096, giving 431.
  auto long_header = Fetch(server->port(), "POST", "/echo", {{"X-Long", std::string(5000, 'h')}}, "x");
  EXPECT_EQ(long_header.status, 431);

  TestClient garbage(server->port());
  ASSERT_TRUE(garbage.Send("NOT A REQUEST\r\n\r\n"));
  auto bad = garbage.ReadResponse();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // A header that does not arrive in time closes the connection.
  TestClient slow(server->port());
  // The blank line ending the header never comes, so read_header_timeout of 300ms closes the
  // connection well before the 3s wait.
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.WaitClosed(3s));

  // A body announced with "Expect: 100-continue" is asked for.
  TestClient expect(server->port());
  // The server answers an interim 100 before reading the body; ReadHead reads only that status
  // line and headers, and the body is sent after it.
  ASSERT_TRUE(expect.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = expect.ReadHead();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(expect.Send("abc"));
  auto response = expect.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "abc");
}

TEST(ServerTest, ListenOnBusyPortFails) {
  Router router;
  auto first = startServer(&router);
  auto second = Server::Listen(first->port(), &router);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp :" + std::to_string(first->port()) + ": bind: address already in use");
  // 70000 is above the largest TCP port, 65535.
  auto invalid = Server::Listen(70000, &router);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "listen tcp: address 70000: invalid port");
}

TEST(ServerTest, WatchDoneFiresWhenClientLeaves) {
  Router router;
  std::promise<void> noticed;
  router.Handle("GET /wait", [&](ResponseWriter& w, Request&) {
    std::promise<void> done;
    // The callback fires when the client goes away; the value WatchDone returns is kept in watch
    // while the handler waits.
    auto watch = w.WatchDone([&] { done.set_value(); });
    (void)w.Flush();
    done.get_future().wait();
    EXPECT_TRUE(w.Done());
    noticed.set_value();
  });
  auto server = startServer(&router);
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.ReadHead());
  client.Close();
  // The handler signals noticed only after done fired and Done() was checked, so this bounds the
  // whole path to five seconds.
  EXPECT_EQ(noticed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ServerTest, GracefulShutdown) {
  Router router;
  std::atomic<bool> slow_started{false};
  router.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    slow_started = true;
    std::this_thread::sleep_for(300ms);
    (void)w.Write("finished");
  });
  std::atomic<bool> stream_ended{false};
  router.Handle("GET /stream", [&](ResponseWriter& w, Request&) {
    std::promise<void> done;
    auto watch = w.WatchDone([&] { done.set_value(); });
    (void)w.Flush();
    done.get_future().wait();
    stream_ended = true;
  });
  router.Handle("GET /fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); });
  auto server = startServer(&router);
  int port = server->port();

  // An idle keep-alive connection, a live stream and a request in progress.
  TestClient idle(port);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  TestClient stream(port);
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.ReadHead());
  TestClient slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!slow_started) std::this_thread::sleep_for(1ms);

  auto begun = Clock::now();
  // The 5s deadline is well above the 300ms sleep, so the shutdown should succeed, and the check
  // below that it took under 3s shows it did not wait for the stream until the deadline.
  Status status = server->Shutdown(begun + 5s);
  auto took = Clock::now() - begun;
  EXPECT_TRUE(status) << status.error().message();
  // The stream ended at once; only the slow request was waited for.
  EXPECT_TRUE(stream_ended);
  EXPECT_LT(took, 3s);
  auto finished = slow.ReadResponse();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "finished");
  // A response finished during shutdown tells the client that the connection will close.
  EXPECT_EQ(finished->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_TRUE(stream.WaitClosed(1s));
  // The listener is closed: new connections are refused.
  TestClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  Router router;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  router.Handle("GET /stuck", [&](ResponseWriter& w, Request&) {
    started = true;
    // A route that ignores shutdown and keeps writing.
    while (!release) {
      // Writing stops only once release is set or a write fails.
      if (!w.Write(std::string(64 * 1024, 'z'))) break;
    }
  });
  auto server = startServer(&router);
  TestClient client(server->port());
  ASSERT_TRUE(client.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(1ms);
  // The handler is still writing when the 200ms deadline passes, so Shutdown returns an error.
  Status status = server->Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "context deadline exceeded");
  // Setting release first lets the handler's loop end, so the reset below can finish.
  release = true;
  server.reset();  // waits for the connection thread to end
}

TEST(ServerTest, AResponseWhoseClientReadsNothingEndsAfterTheStallLimit) {
  Router router;
  std::promise<void> stream_ended;
  std::promise<void> blocks_ended;
  // A live stream's frames, each flushed at once.
  router.Handle("GET /stream", [&](ResponseWriter& w, Request&) {
    const std::string frame = "data: " + std::string(1000, 'x') + "\n\n";
    // The client never reads, so the socket buffers fill and the writes stall;
    // stalled_write_timeout of 500ms then makes Write or Flush fail and the loop ends long before
    // a million frames.
    for (int i = 0; i < 1'000'000; ++i) {
      if (!w.Write(frame) || !w.Flush()) break;
    }
    stream_ended.set_value();
  });
  // A download's blocks, sent in the background.
  router.Handle("GET /blocks", [&](ResponseWriter& w, Request&) {
    std::string block;
    for (int i = 0; i < 10'000; ++i) {
      block.assign(256 * 1024, 'b');
      // A false return ends the loop the same way a failed Write does in /stream.
      if (!w.SendBlock(&block)) break;
    }
    blocks_ended.set_value();
  });
  ServerLimits limits;
  limits.stalled_write_timeout = 500ms;
  auto server = startServer(&router, limits);
  const struct {
    const char* target;
    std::promise<void>* ended;
  } cases[] = {{"/stream", &stream_ended}, {"/blocks", &blocks_ended}};
  for (const auto& c : cases) {
    TestClient client(server->port());
    ASSERT_TRUE(client.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadHead()) << c.target;
    // The client reads nothing more: the route's writes fail and it ends.
    EXPECT_EQ(c.ended->get_future().wait_for(30s), std::future_status::ready) << c.target;
    bool closed = false;
    (void)client.ReadToClose(10s, &closed);
    EXPECT_TRUE(closed) << c.target;
  }
}

TEST(ServerTest, SlowRequestsAndIdleConnectionsAreBounded) {
  Router router;
  router.Handle("POST /echo", [](ResponseWriter& w, Request& r) { (void)w.Write(r.body()); });
  ServerLimits limits;
  limits.read_body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  auto server = startServer(&router, limits);

  // A body that stops arriving gets 408.
  TestClient slow_body(server->port());
  // Content-Length promises 10 bytes but only 3 come, so read_body_timeout of 300ms gives 408.
  ASSERT_TRUE(slow_body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto timed_out = slow_body.ReadResponse();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 408);
  EXPECT_EQ(timed_out->body, "408 Request Timeout");

  // A keep-alive connection that stays idle is closed.
  TestClient idle(server->port());
  ASSERT_TRUE(idle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  auto echoed = idle.ReadResponse();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "hi");
  // After the echo the connection stays idle, so idle_timeout of 300ms closes it.
  EXPECT_TRUE(idle.WaitClosed(5s));
}

TEST(ServerTest, BeyondTheConnectionCapClientsGetA503) {
  Router router;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    (void)w.Flush();
    released.wait();
  });
  router.Handle("GET /fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); });
  ServerLimits limits;
  // Two held /hold connections fill the cap; each handler flushes its headers and then blocks on
  // released.
  limits.max_connections = 2;
  auto server = startServer(&router, limits);
  EXPECT_EQ(server->max_connections(), 2u);
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.back()->ReadHead());
  }
  TestClient turned_away(server->port());
  (void)turned_away.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  auto busy = turned_away.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(turned_away.WaitClosed(5s));

  // Once the others leave, clients are served again.
  release.set_value();
  held.clear();
  // WaitUntil retries because the freed slots may take a moment to be counted as free.
  EXPECT_TRUE(testing::WaitUntil([&] { return Fetch(server->port(), "GET", "/fast").body == "fast"; }));
}

}  // namespace
}  // namespace linetally::httpserver
