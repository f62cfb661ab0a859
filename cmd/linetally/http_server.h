// startServer builds the program's HTTP side: the router with the API
// routes, the phone-access route and the page route, and the server bound to
// the port on every interface. Binding happens here, before the banner is
// printed, so that a port that cannot be used ends start-up with a clear
// error instead of a banner that points nowhere; serving begins with
// HttpServer::server->Start().
//
// Called once from the start-up thread.

#ifndef LINETALLY_CMD_LINETALLY_HTTP_SERVER_H_
#define LINETALLY_CMD_LINETALLY_HTTP_SERVER_H_

#include <cstdint>
#include <memory>

#include "cmd/linetally/embedded_files.h"
#include "internal/base/error.h"
#include "internal/handlers/handler.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace linetally::storage {
class Store;
}
namespace linetally::collector {
class SessionOwner;
}

namespace linetally::shell {

// Everything the server needs, kept alive together: the server refers to
// the router, the routes to the handler set and the page tree.
struct HttpServer {
  std::unique_ptr<FileTree> pages;  // null when the page tree is unusable
  std::unique_ptr<handlers::Handler> api;
  std::unique_ptr<httpserver::Router> router;
  std::unique_ptr<httpserver::Server> server;
};

// Builds the routes and binds ":port". Error: the bind failure
// ("listen tcp :8080: bind: address already in use"), or
// "listen tcp: address 70000: invalid port" for a port outside 0..65535.
// Port 0 binds a port the system picks (HttpServer::server->port()).
// `limits` are the server's bounds: the program runs with the defaults;
// tests lower the timeouts to see them act in a second instead of a minute.
Result<HttpServer> startServer(int64_t port, storage::Store* store,
                               collector::SessionOwner* session_owner,
                               httpserver::ServerLimits limits = {});

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_HTTP_SERVER_H_
