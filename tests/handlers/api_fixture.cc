/*
 * Builds the running API that the handler tests call, and tears it down afterwards. startApi first
 * writes the registry to the state directory. It then creates the store, the controller, the
 * session owner, the handler, the router and the server, in that order, each taking raw pointers
 * to the ones made before it. TearDown stops the server first, then the controller, then closes
 * the store.
 */
#include "tests/handlers/api_fixture.h"

#include "internal/base/platform.h"

namespace linetally::testing {

void ApiTest::startApi(sessions::State registry, Clock* clock) {
  // As at start-up, the registry file holds what the API holds in memory.
  Status persisted = sessions::persistState(dir_.path(), registry);
  // ASSERT_TRUE leaves only startApi on failure, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test itself.
  ASSERT_TRUE(persisted) << persisted.error().message();
  store_ = storage::Store::New();
  controller_ = collector::NewController(store_.get());
  sessions_ = std::make_unique<collector::SessionOwner>(store_.get(), controller_.get(), dir_.path(),
                                                       std::move(registry));
  api_ = handlers::NewHandler(store_.get(), sessions_.get(), clock);
  router_ = std::make_unique<httpserver::Router>();
  api_->RegisterRoutes(*router_);
  // Port 0 lets the system pick a free port, which port() reads back.
  auto server = httpserver::Server::Listen(0, router_.get());
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  server_->Start();
}

void ApiTest::TearDown() {
  // Each step is guarded because a failed assert in startApi can leave later members null. Each
  // shutdown is bounded by two seconds, and its result is ignored.
  if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  server_.reset();
  if (controller_) (void)controller_->Stop(std::chrono::seconds(2));
  if (store_) (void)store_->Close();
}

std::string ApiTest::dataPath(const std::string& file) const {
  return platform::JoinPath(sessions::DataDir(dir_.path()), file);
}

sessions::DeviceRecord ClosedSession(const std::string& id, int64_t event_count) {
  sessions::DeviceRecord record;
  record.ID = id;
  record.IP = "192.168.1.50";
  record.Type = "cw3";
  record.Port = 10010;
  record.ConnectedAt = Time{1782327440, 0, 0};     // 2026-06-24T18:57:20Z
  record.DisconnectedAt = Time{1782331040, 0, 0};  // 2026-06-24T19:57:20Z
  record.DataFile = "events-" + id + ".jsonl";
  record.EventCount = event_count;
  return record;
}

}  // namespace linetally::testing
