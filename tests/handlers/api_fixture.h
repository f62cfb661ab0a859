// A running API for the tests: a temporary state directory, an event store,
// a controller, the session owner over them, the Handler's routes on a Router and a Server on 127.0.0.1
// with a port the system picks. Nothing outside the temporary directory is
// touched.

#ifndef LINETALLY_TESTS_HANDLERS_API_FIXTURE_H_
#define LINETALLY_TESTS_HANDLERS_API_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/collector/controller.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/handler.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/sessions/registry.h"
#include "internal/storage/store.h"
#include "tests/common/files.h"
#include "tests/common/http_client.h"
#include "tests/common/temp_dir.h"

namespace linetally::testing {

class ApiTest : public ::testing::Test {
 protected:
  // Starts the API over `registry` (history and open session as given),
  // keeping time by `clock`.
  void startApi(sessions::State registry = {}, Clock* clock = &SystemClock());
  void TearDown() override;

  int port() const { return server_->port(); }
  std::string dataPath(const std::string& file) const;
  HttpResponse get(std::string_view target) { return Fetch(port(), "GET", target); }
  HttpResponse post(std::string_view target, std::string_view body,
                    const HttpHeaders& headers = {}) {
    return Fetch(port(), "POST", target, headers, body);
  }

  TempDir dir_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<collector::Controller> controller_;
  std::unique_ptr<collector::SessionOwner> sessions_;
  std::unique_ptr<handlers::Handler> api_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::Server> server_;
};

// A closed session record whose event file is "events-<id>.jsonl".
sessions::DeviceRecord ClosedSession(const std::string& id, int64_t event_count);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_HANDLERS_API_FIXTURE_H_
