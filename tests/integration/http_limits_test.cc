// The program's HTTP side as startServer builds it (its routes, downloads
// included, on the real server) with the time limits lowered to fractions
// of a second: an idle connection, a body that does not arrive and a
// download nobody reads are each seen ended within a second or two. The
// same limits at the program's own values, against the real binary, are
// tested by server_limits_long_test.cc (scripts/test-long).

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/linetally/http_server.h"
#include "internal/collector/controller.h"
#include "internal/collector/session_owner.h"
#include "internal/sessions/registry.h"
#include "internal/storage/store.h"
#include "tests/common/http_client.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/integration/program.h"

namespace linetally::testing {
namespace {

using namespace std::chrono_literals;

// The HTTP side over a state directory holding one closed session of about
// `session_bytes` of events.
class ShellServer {
 public:
  ShellServer(httpserver::ServerLimits limits, size_t session_bytes) {
    last_event_ = WriteClosedSession(dir_.Join("state"), "dev-0000abcd", session_bytes);
    Result<sessions::State> registry = sessions::readState(dir_.Join("state"));
    EXPECT_TRUE(registry) << registry.error().message();
    owner_ = std::make_unique<collector::SessionOwner>(
        store_.get(), controller_.get(), dir_.Join("state"), registry.value_or(sessions::State{}));
    Result<shell::HttpServer> http = shell::startServer(0, store_.get(), owner_.get(), limits);
    EXPECT_TRUE(http) << http.error().message();
    if (!http) return;
    http_ = std::move(*http);
    http_.server->Start();
  }
  ~ShellServer() {
    if (http_.server) (void)http_.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  }

  int port() const { return http_.server->port(); }
  size_t active() { return http_.server->ActiveConnections(); }
  int last_event() const { return last_event_; }

 private:
  TempDir dir_;
  std::unique_ptr<storage::Store> store_ = storage::Store::New();
  std::unique_ptr<collector::Controller> controller_ = collector::NewController(store_.get());
  std::unique_ptr<collector::SessionOwner> owner_;
  shell::HttpServer http_;
  int last_event_ = 0;
};

TEST(HttpLimitsTest, AnIdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  httpserver::ServerLimits limits;
  limits.read_header_timeout = 200ms;
  limits.idle_timeout = 900ms;
  ShellServer shell(limits, 1000);
  TestClient client(shell.port());
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(client.Send(request));
  std::optional<HttpResponse> first = client.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Idle for longer than a header may take: the connection still serves.
  EXPECT_FALSE(client.WaitClosed(400ms));
  ASSERT_TRUE(client.Send(request));
  std::optional<HttpResponse> second = client.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // Then idle until the server gives up on it.
  EXPECT_TRUE(client.WaitClosed(10s));
}

TEST(HttpLimitsTest, ABodyThatDoesNotArriveWithinTheBodyLimitGets408) {
  httpserver::ServerLimits limits;
  limits.read_body_timeout = 300ms;
  ShellServer shell(limits, 1000);
  const std::string head =
      "POST /api/device HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";

  // Part of the body, then nothing.
  TestClient silent(shell.port());
  ASSERT_TRUE(silent.Send(head + "{\"ip\":"));
  // A body trickled a byte every 50 ms never completes in time either.
  TestClient trickle(shell.port());
  ASSERT_TRUE(trickle.Send(head));
  std::optional<HttpResponse> trickled;
  for (int i = 0; i < 60 && !trickled; ++i) {
    if (!trickle.Send(" ")) break;
    trickled = trickle.ReadResponse(false, 50ms);
  }
  ASSERT_TRUE(trickled);
  EXPECT_EQ(trickled->status, 408);
  std::optional<HttpResponse> stopped = silent.ReadResponse(false, 10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 408);
  EXPECT_EQ(Fetch(shell.port(), "GET", "/api/status").status, 200);
}

TEST(HttpLimitsTest, ADownloadWhoseClientReadsNothingIsEndedAfterTheStallLimit) {
  httpserver::ServerLimits limits;
  limits.stalled_write_timeout = 300ms;
  // More than the socket buffers on both sides hold.
  ShellServer shell(limits, 20u << 20);
  TestClient stalled(shell.port());
  ASSERT_TRUE(
      stalled.Send("GET /api/devices/dev-0000abcd/export/csv HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::optional<HttpResponse> head = stalled.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Meanwhile other clients are served.
  EXPECT_EQ(Fetch(shell.port(), "GET", "/api/status").status, 200);

  // Read nothing until the server has let the download go, then
  // everything: it was cut short (its last record never came) and the
  // connection closed.
  EXPECT_TRUE(WaitUntil([&] { return shell.active() == 0; }, 20s));
  bool closed = false;
  std::string rest = stalled.ReadToClose(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GT(rest.size(), 0u);
  EXPECT_EQ(rest.find("\n" + std::to_string(shell.last_event()) + ","), std::string::npos);
  EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(Fetch(shell.port(), "GET", "/api/status").status, 200);
}

}  // namespace
}  // namespace linetally::testing
