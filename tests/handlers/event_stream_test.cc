#include <gtest/gtest.h>

#include <thread>

#include "internal/storage/event.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::TestClient;

storage::Event makeEvent(const std::string& value) {
  storage::Event e;
  e.Timestamp = Time{1782327440, 500000000, 0};
  e.DeviceIP = "192.168.1.50";
  e.Command = "general";
  e.Success = true;
  e.Data["product"] = value;
  return e;
}

// Waits until the server serves no connection any more, so the stream's
// route has returned (and unsubscribed).
bool waitForNoConnections(httpserver::Server* server, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server->ActiveConnections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<TestClient> openStream(int port) {
  auto client = std::make_unique<TestClient>(port);
  EXPECT_TRUE(client->Send("GET /api/events/stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = client->ReadHead();
  EXPECT_TRUE(head);
  if (head) {
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type").value_or(""), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control").value_or(""), "no-cache");
    // Same-origin only: no other site's page may read the live data.
    EXPECT_EQ(head->Header("Access-Control-Allow-Origin"), std::nullopt);
  }
  return client;
}

// The chunked body bytes of the frames in `raw`, without chunk framing.
std::string frames(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t line_end = raw.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    size_t size = std::strtoull(raw.c_str() + pos, nullptr, 16);
    if (line_end + 2 + size > raw.size()) break;
    out.append(raw, line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return out;
}

TEST_F(ApiTest, StreamDeliversEventsRecordedAfterItOpened) {
  startApi();
  // Opened before any session exists: it stays open and sends nothing.
  auto client = openStream(port());
  EXPECT_EQ(client->ReadUntil("data:", 100ms), "");

  ASSERT_TRUE(store_->Rotate(dataPath("events-dev-00000001.jsonl")));
  ASSERT_TRUE(store_->Append(makeEvent("A<B")));
  ASSERT_TRUE(store_->Append(makeEvent("second")));
  std::string raw = client->ReadUntil("second", 5s);
  std::vector<storage::StoredEventPtr> recent = store_->Recent(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(frames(raw), "data: " + recent[0]->json + "\n\n" + "data: " + recent[1]->json + "\n\n");
}

TEST_F(ApiTest, ClientThatLeavesEndsItsStreamAtOnce) {
  startApi();
  auto client = openStream(port());
  ASSERT_EQ(server_->ActiveConnections(), 1u);
  client->Close();
  // No event is needed to notice it.
  EXPECT_TRUE(waitForNoConnections(server_.get(), 2s));

  // The store has no subscriber left to offer events to: a new stream is the
  // only one that receives the next event, and appending works as before.
  ASSERT_TRUE(store_->Rotate(dataPath("events-dev-00000001.jsonl")));
  auto second = openStream(port());
  ASSERT_TRUE(store_->Append(makeEvent("x")));
  EXPECT_NE(second->ReadUntil("data:", 5s).find("data: "), std::string::npos);
}

TEST_F(ApiTest, ShutdownEndsStreamsAtOnce) {
  startApi();
  auto a = openStream(port());
  auto b = openStream(port());
  auto begun = std::chrono::steady_clock::now();
  Status status = server_->Shutdown(begun + 5s);
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_TRUE(a->WaitClosed(1s));
  EXPECT_TRUE(b->WaitClosed(1s));
}

TEST_F(ApiTest, StoreCloseEndsStreams) {
  startApi();
  auto client = openStream(port());
  ASSERT_TRUE(store_->Close());
  // The stream's body is ended properly.
  EXPECT_NE(client->ReadUntil("0\r\n\r\n", 1s).find("0\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace linetally::handlers
