// Fuzz target: the bytes a client sends on one connection to the API.
//
// The API is built as the program builds it, over a temporary state
// directory: an event store, the Handler's routes on a Router and the real
// Server listening on a port the system picks. The registry holds
// one closed session with a few events, so the history, past-session and
// download routes have something to serve. The input is sent on one
// loopback connection, the sending side is then closed and the answer read
// until the server closes (or two seconds pass). An input may hold several
// pipelined requests.
//
// The device link is inert (InertLink below): a connect request opens and
// records a session and its collector polls, but nothing is dialled, since a
// fuzzed request names any address at all.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/collector/controller.h"
#include "internal/collector/device_link.h"
#include "internal/collector/session_owner.h"
#include "internal/handlers/handler.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/sessions/registry.h"
#include "internal/storage/event.h"
#include "internal/storage/store.h"
#include "tests/common/files.h"
#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"

namespace {

namespace handlers = linetally::handlers;
namespace httpserver = linetally::httpserver;
namespace sessions = linetally::sessions;
namespace storage = linetally::storage;
using linetally::Time;

constexpr char kClosedID[] = "dev-0000abcd";
constexpr std::string_view kStatusRequest =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "http fault: %s\n(%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// A device that answers every poll at once with no fields, wherever it is
// said to be: nothing is dialled and nothing recorded.
class InertLink final : public linetally::collector::DeviceLink {
 public:
  lomadata::PollResult Poll(const lomadata::ConnectionConfig&, std::string_view device_id,
                            const std::vector<lomadata::CommandConfig>&) override {
    lomadata::PollResult result;
    result.DeviceID = std::string(device_id);
    result.Protocol = lomadata::kProtocolName;
    result.Data.emplace();
    result.Success = true;
    return result;
  }
};

// A registry with one closed session and its event file.
sessions::State seedState(const std::string& state_dir) {
  sessions::DeviceRecord record;
  record.ID = kClosedID;
  record.IP = "127.0.0.1";
  record.Type = "cw3";
  record.Port = 10010;
  record.ConnectedAt = Time{1782327440, 0, 0};
  record.DisconnectedAt = Time{1782331040, 0, 0};
  record.DataFile = std::string("events-") + kClosedID + ".jsonl";
  record.EventCount = 3;

  std::string lines;
  for (int64_t i = 1; i <= 3; ++i) {
    storage::Event event;
    event.ID = i;
    event.Timestamp = Time{1782327440 + 10 * i, 120000000, 7200};
    event.DeviceIP = "127.0.0.1";
    event.Command = i == 3 ? "poll" : "current_stats";
    event.Success = i != 3;
    if (i != 3) {
      event.Data["mean_weight"] = "501.2";
      event.Data["name"] = "a,\"b\"\n<c>";
    } else {
      event.Error = "connection_refused: dial tcp 127.0.0.1:10010: connect: connection refused";
    }
    storage::AppendEventJSON(&lines, event);
    lines += '\n';
  }
  if (!linetally::platform::MkdirAll(sessions::DataDir(state_dir), 0700)) {
    fault("cannot make the data directory", state_dir);
  }
  linetally::testing::WriteFileOrDie(
      linetally::platform::JoinPath(sessions::DataDir(state_dir), record.DataFile), lines);

  sessions::State state;
  state.DeviceHistory.push_back(record);
  if (!sessions::persistState(state_dir, state)) fault("cannot write the registry", state_dir);
  return state;
}

// Connects to `port`, trying again for a few seconds: at hundreds of inputs
// a second the loopback's ephemeral ports can all sit in TIME_WAIT for a
// moment, which says nothing about the server. A server that stays
// unreachable is a fault.
std::unique_ptr<linetally::testing::LoopbackConnection> connect(int port) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto connection = std::make_unique<linetally::testing::LoopbackConnection>(port);
    if (connection->connected()) return connection;
    if (std::chrono::steady_clock::now() >= give_up) fault("cannot connect to the server", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends `bytes` on a new connection to `port`, closes the sending side and
// reads the answer until the server closes or `limit` passes.
std::string exchange(int port, std::string_view bytes, std::chrono::seconds limit) {
  std::unique_ptr<linetally::testing::LoopbackConnection> connected = connect(port);
  linetally::testing::LoopbackConnection& connection = *connected;
  (void)connection.SendAll(bytes);
  connection.ShutdownSend();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  while (answer.size() < (64u << 20)) {
    auto received = connection.ReceiveSome(deadline, &answer);
    if (received != linetally::testing::LoopbackConnection::Received::kData) break;
  }
  return answer;
}

// The number of threads of this process; a thread leaves the list only
// once it has ended completely.
size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The API over its own temporary state directory, listening on 127.0.0.1.
class Api {
 public:
  Api()
      : initial_(seedState(dir_.path())),
        store_(storage::Store::New()),
        controller_(
            linetally::collector::NewController(store_.get(), {&link_, &linetally::SystemClock()})),
        sessions_(store_.get(), controller_.get(), dir_.path(), initial_),
        handler_(handlers::NewHandler(store_.get(), &sessions_)) {
    handler_->RegisterRoutes(router_);
    auto server = httpserver::Server::Listen(0, &router_);
    if (!server) fault("cannot listen", server.error().message());
    server_ = std::move(*server);
    server_->Start();
    threads_ = threadCount();
  }

  ~Api() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    server_.reset();
    (void)controller_->Stop(std::chrono::seconds(1));
    (void)store_->Close();
  }

  int port() const { return server_->port(); }

  // Waits (five seconds at most) until every thread the server started for
  // the last connections has ended. A finished route's thread still frees
  // its thread-local parser while it exits; the leak check that follows each
  // input must not see that half-way.
  void WaitForQuiet() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->ActiveConnections() == 0 && threadCount() <= threads_) return;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  // Whether the registry or the collector differs from the start.
  bool Changed() const { return controller_->Running() || !(handler_->RegistrySnapshot() == initial_); }

 private:
  linetally::testing::TempDir dir_;
  InertLink link_;
  const sessions::State initial_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<linetally::collector::Controller> controller_;
  linetally::collector::SessionOwner sessions_;
  std::unique_ptr<handlers::Handler> handler_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  size_t threads_ = 0;  // the process's threads with the server idle
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A record per request and per connection would drown the fuzzer's output.
  linetally::log::SetMinimumLevel(linetally::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // One API serves input after input while they leave the registry as it
  // was; an input that changed it (a connect, a disconnect) gets a fresh API
  // after it, so that every input meets the same starting state.
  static std::unique_ptr<Api> api;
  if (!api) api = std::make_unique<Api>();

  std::string answer = exchange(api->port(), input, std::chrono::seconds(2));
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    fault("the server answered something that is not an HTTP/1.x response", answer);
  }
  // Every so often, and before an API is let go, a plain status request on
  // a new connection must still be answered: no input may leave the server
  // unable to serve the next client.
  static uint64_t inputs = 0;
  bool changed = api->Changed();
  if (changed || ++inputs % 64 == 0) {
    std::string status = exchange(api->port(), kStatusRequest, std::chrono::seconds(5));
    if (status.rfind("HTTP/1.1 200 ", 0) != 0) fault("the server stopped serving after", input);
  }
  if (changed) {
    api.reset();
  } else {
    api->WaitForQuiet();
  }
  return 0;
}
