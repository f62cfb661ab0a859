// Router sends each request to the route whose method-and-path pattern
// matches it, "GET /api/devices/{id}/events" for example:
//   - "{name}" matches exactly one path segment; the route reads its decoded
//     text with Request::PathValue("name");
//   - a pattern that ends in "/" matches every path below it ("GET /" matches
//     every path);
//   - of several matching patterns the most specific wins: a literal segment
//     beats a wildcard, and a whole path beats a prefix;
//   - a GET route also answers HEAD (the body is not sent);
//   - a path whose patterns exist only for other methods gets 405 with an
//     "Allow" header; a path that matches nothing gets 404.
// POST routes refuse cross-site requests: a request whose "Origin" header
// names another scheme, host or port than its own "Host" gets 403. With a
// host check set (SetHostCheck), every request whose "Host" the check
// refuses gets 403 "cross-origin request refused" too, whatever its method
// or path: after DNS rebinding a foreign page's requests carry its own name
// there.
//
// Routes are added before the server starts; after that the router is only
// read and may be used from any number of threads.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_ROUTER_H_
#define LINETALLY_INTERNAL_HTTPSERVER_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/request.h"
#include "internal/httpserver/response_writer.h"

namespace linetally::httpserver {

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// How a route answers the failures the router detects for it.
enum class ErrorForm {
  kText,  // "text/plain" body
  kJson,  // {"error":"..."}
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. `pattern` is a method, one blank and a path starting with
  // "/". Aborts on a malformed pattern: patterns are fixed texts in the code.
  void Handle(std::string_view pattern, HandlerFunc handler, ErrorForm error_form = ErrorForm::kText);

  // Sets the check of the "Host" header (true: the name is served); a
  // request without the header passes (HTTP/1.0 tools).
  void SetHostCheck(std::function<bool(std::string_view host)> check);

  // Serves one request.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool prefix = false;  // the pattern ends in "/"
    HandlerFunc handler;
    ErrorForm error_form;
  };

  // True when `route`'s path matches the escaped `segments`.
  static bool pathMatches(const Route& route, const std::vector<std::string_view>& segments);
  // True when `a` is more specific than `b` (both match the same path).
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
  std::function<bool(std::string_view host)> host_check_;
};

// True when the "Origin" header of `r` is absent or names the same scheme
// ("http"), host and port as its "Host" header.
bool SameOriginOrNoOrigin(const Request& r);

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_ROUTER_H_
