/*
 * Runs a Router behind a live Server on a free port and checks its dispatch over real sockets. The
 * fixture registers the routes once per test, and each route's handler comes from reply, whose
 * body tells which route ran. Requests go through Fetch or a TestClient: Fetch for single
 * requests, TestClient for hand-written or pipelined bytes. The tests cover pattern precedence,
 * decoded wildcard values, the "GET /" catch-all, 405 with Allow, HEAD, redirects of unclean
 * paths, 404 without a catch-all, and refusal of cross-origin POSTs.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/httpserver/server.h"
#include "tests/common/http_client.h"

namespace linetally::httpserver {
namespace {

using testing::Fetch;
using testing::HttpResponse;

// The body is built from name, then ":" and the named wildcard's value when path_value is set,
// then ":" and the request path for "page". For example, reply("device", "id") on /api/devices/x
// answers "device:x", and the catch-all on /api/nothing answers "page:/api/nothing".
HandlerFunc reply(std::string name, std::string path_value = "") {
  return [name, path_value](ResponseWriter& w, Request& r) {
    std::string body = name;
    if (!path_value.empty()) body += ":" + r.PathValue(path_value);
    if (name == "page") body += ":" + r.path();
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write(body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /api/status", reply("status"));
    router_.Handle("GET /api/devices/history", reply("history"));
    router_.Handle("GET /api/devices/{id}", reply("device", "id"));
    router_.Handle("GET /api/devices/{id}/events", reply("events", "id"));
    // This is the only route with ErrorForm::kJson, so its cross-origin refusal is a JSON body,
    // while /api/network/enable gets plain text.
    router_.Handle("POST /api/device", reply("connect"), ErrorForm::kJson);
    router_.Handle("POST /api/network/enable", reply("enable"));
    router_.Handle("GET /", reply("page"));
    // Port 0 makes the listener take any free port; port() reads back the one it got.
    auto server = Server::Listen(0, &router_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Start();
  }
  // The shutdown result is ignored; the two-second deadline only bounds how long teardown can
  // wait.
  void TearDown() override { (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

  int port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(RouterTest, DispatchTable) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string allow;  // expected "Allow" header, when set
  };
  // For /api/device the Allow list holds GET and HEAD as well as POST, because the "GET /"
  // catch-all also matches that path; HEAD is listed wherever GET is.
  const Case cases[] = {
      {"GET", "/api/status", 200, "status", ""},
      {"GET", "/api/status?x=1", 200, "status", ""},
      // A literal segment beats the wildcard at the same place.
      {"GET", "/api/devices/history", 200, "history", ""},
      {"GET", "/api/devices/dev-0a1b2c3d", 200, "device:dev-0a1b2c3d", ""},
      // The wildcard matches one segment and hands over its decoded text.
      {"GET", "/api/devices/a%20b/events", 200, "events:a b", ""},
      {"GET", "/api/devices/a%2Fb/events", 200, "events:a/b", ""},
      {"GET", "/api/devices/%68istory/events", 200, "events:history", ""},
      // Anything else falls to "GET /".
      {"GET", "/api/nothing", 200, "page:/api/nothing", ""},
      {"GET", "/api/devices/x/events/more", 200, "page:/api/devices/x/events/more", ""},
      {"GET", "/", 200, "page:/", ""},
      // A known path with another method.
      {"POST", "/api/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/device", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/device", 200, "page:/api/device", ""},
      {"POST", "/api/device", 200, "connect", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse response = Fetch(port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // An empty allow means the row does not check the header.
    if (!c.allow.empty()) {
      EXPECT_EQ(response.Header("Allow").value_or(""), c.allow);
    }
  }
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  testing::TestClient client(port());
  ASSERT_TRUE(client.connected());
  // Both requests go out in one write, so the GET's response can only be parsed at the right place
  // if the HEAD sent no body bytes.
  ASSERT_TRUE(client.Send("HEAD /api/status HTTP/1.1\r\nHost: x\r\n\r\nGET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of "status", the body a GET would carry.
  EXPECT_EQ(head->Header("Content-Length").value_or(""), "6");
  // The next answer on the same connection starts right after the headers:
  // no body bytes were sent for HEAD.
  auto get = client.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "status");
}

TEST_F(RouterTest, UncleanPathRedirects) {
  // The doubled slash is collapsed and the query string is kept in Location.
  HttpResponse response = Fetch(port(), "GET", "/api//status?limit=2");
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.Header("Location").value_or(""), "/api/status?limit=2");
  // The ".." segment removes "devices" before the redirect.
  response = Fetch(port(), "GET", "/api/devices/../status");
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.Header("Location").value_or(""), "/api/status");
}

TEST(RouterNotFoundTest, NoFallbackGives404Text) {
  Router router;
  router.Handle("GET /api/status", reply("status"));
  auto server = Server::Listen(0, &router);
  ASSERT_TRUE(server);
  (*server)->Start();
  HttpResponse response = Fetch((*server)->port(), "GET", "/api/nothing");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("X-Content-Type-Options").value_or(""), "nosniff");
}

TEST_F(RouterTest, CrossOriginPostsAreRefused) {
  // This origin matches the Host header the client sends by default.
  std::string self = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    std::string host;  // empty: the default 127.0.0.1:<port>
    int status;
    std::string body;
  };
  const std::string json_refusal = "{\"error\":\"cross-origin request refused\"}\n";
  const std::string text_refusal = "cross-origin request refused\n";
  // Only a missing Origin or one equal to scheme, host and port of Host passes; a trailing slash
  // and a different letter case in the host are accepted, while another host, port, scheme, "null"
  // or a missing port are refused.
  const Case cases[] = {
      {"/api/device", std::nullopt, "", 200, "connect"},
      {"/api/device", self, "", 200, "connect"},
      {"/api/device", self + "/", "", 200, "connect"},
      {"/api/device", "http://LOCALHOST:" + std::to_string(port()), "localhost:" + std::to_string(port()), 200,
       "connect"},
      {"/api/device", "http://evil.example", "", 403, json_refusal},
      {"/api/device", "http://127.0.0.1:1", "", 403, json_refusal},
      {"/api/device", "https://127.0.0.1:" + std::to_string(port()), "", 403, json_refusal},
      {"/api/device", "null", "", 403, json_refusal},
      {"/api/device", "http://127.0.0.1", "", 403, json_refusal},
      {"/api/network/enable", "http://evil.example:" + std::to_string(port()), "", 403, text_refusal},
      {"/api/network/enable", self, "", 200, "enable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " origin=" + c.origin.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    testing::TestClient client(port());
    // The request is written by hand so that Host can change per case; Content-Length 0 gives the
    // POST an empty body.
    std::string request = "POST " + c.target + " HTTP/1.1\r\nHost: " +
                          (c.host.empty() ? "127.0.0.1:" + std::to_string(port()) : c.host) +
                          "\r\nContent-Length: 0\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    request += "\r\n";
    ASSERT_TRUE(client.Send(request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
  // A GET from another origin is a plain read and is served.
  HttpResponse get = Fetch(port(), "GET", "/api/status", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(get.status, 200);
}

}  // namespace
}  // namespace linetally::httpserver
