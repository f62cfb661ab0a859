/*
 * Assembles the program's HTTP side and returns it unstarted. A router is made, the API handler
 * set registers its routes on it, and the server is bound with a pointer to that router. Routes
 * added afterwards still reach the bound server: phone access, version, state directory and the
 * embedded pages under "GET /". HttpServer owns every piece, so what the routes and the server
 * point at lives as long as they do.
 */
#include "cmd/linetally/http_server.h"

#include "cmd/linetally/network_ip.h"
#include "cmd/linetally/phone_access.h"
#include "cmd/linetally/static_files.h"
#include "cmd/linetally/version.h"
#include "internal/base/json_writer.h"
#include "internal/collector/session_owner.h"
#include "internal/httpserver/responses.h"
#include "internal/base/log.h"
#include "internal/handlers/host_check.h"

namespace linetally::shell {

Result<HttpServer> startServer(int64_t port, storage::Store* store,
                               collector::SessionOwner* session_owner,
                               httpserver::ServerLimits limits) {
  HttpServer http;
  http.router = std::make_unique<httpserver::Router>();
  http.api = handlers::NewHandler(store, session_owner);
  // The API routes go on the router before the bind; Handle calls made after Listen extend the
  // same router that the server already holds.
  http.api->RegisterRoutes(*http.router);

  // Bind first: with port 0 the phone-access URL needs the port the system chose.
  Result<std::unique_ptr<httpserver::Server>> server =
      httpserver::Server::Listen(port, http.router.get(), limits);
  // On a bind failure, the router and handler set built so far are destroyed along with `http`,
  // and nothing has served.
  if (!server) return Fail(server.error());
  http.server = std::move(*server);

  // The handler gets the bound port, not the requested one: with port 0 and a chosen 54321, the
  // URL ends in ":54321". It is wrapped in RequireLocalHost with text-form errors.
  http.router->Handle("POST /api/network/enable",
                      handlers::RequireLocalHost(NewPhoneAccessHandler(http.server->port(), http.api.get(), networkIP),
                                                 httpserver::ErrorForm::kText));

  // Which build of the program wrote a report: printed at its head.
  http.router->Handle("GET /api/version", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    std::string body;
    JsonWriter json(&body);
    json.BeginObject();
    json.Key("version");
    json.String(Version());
    json.Key("build_time");
    json.String(BuildTime());
    json.EndObject();
    httpserver::writeJSON(w, 200, body);
  });

  // Where this run keeps its data, shown on the page: a service's folder is
  // not where a user would look first.
  const std::string state_dir =
      session_owner != nullptr ? session_owner->state_dir() : std::string();
  // The directory is read once here and captured by value. A null session_owner makes every answer
  // {"state_dir":""}.
  http.router->Handle("GET /api/state-dir",
                      [state_dir](httpserver::ResponseWriter& w, httpserver::Request&) {
                        std::string body;
                        JsonWriter json(&body);
                        json.BeginObject();
                        json.Key("state_dir");
                        json.String(state_dir);
                        json.EndObject();
                        httpserver::writeJSON(w, 200, body);
                      });

  // If the page tree cannot be made, the failure is only logged: no "GET /" route is added, pages
  // stays null, and the API routes still work.
  Result<FileTree> pages = SubTree(EmbeddedFiles(), "ui");
  if (!pages) {
    log::Error("failed to create UI filesystem", {{"error", pages.error()}});
  } else {
    // The tree is on the heap, so the file server's pointer stays valid when HttpServer is moved
    // out by the return.
    http.pages = std::make_unique<FileTree>(std::move(*pages));
    http.router->Handle("GET /", NewFileServer(http.pages.get()));
  }
  return http;
}

}  // namespace linetally::shell
