/*
 * Matches each request to a registered route and answers the failures itself. Handle parses a
 * pattern into literal and wildcard segments. Serve applies the optional Host check, then
 * redirects any path that cleanPath changes, then tests every route with pathMatches and
 * methodMatches and keeps the most specific by moreSpecific. The methods of all routes matching
 * the path feed the Allow header of a 405; a chosen POST route must also pass
 * SameOriginOrNoOrigin. Wildcard values are percent-decoded into the request before the handler
 * runs.
 */
#include "internal/httpserver/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/httpserver/responses.h"

namespace linetally::httpserver {

namespace {

// Splits the path after its leading '/' at every '/': "/" gives one empty
// segment, "/a/b/" gives "a", "b" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // When no slash is left, substr(0, npos) takes the rest, so the last segment is pushed before
    // the loop stops.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The path with "//", "/./" and "/../" resolved; a trailing slash is kept.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitPath(path)) {
    // Empty segments come from doubled and trailing slashes; dropping them merges "//". Example:
    // "/a//./b/../c" keeps "a", "c" and gives "/a/c".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root is dropped, so "/../x" cleans to "/x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean.append(kept[i]);
  }
  // The trailing slash is read from the input path; "/./" gives "/" and not "//", because an empty
  // result gets no second slash.
  bool trailing = path.size() > 1 && path.back() == '/';
  if (trailing && clean.size() > 1) clean.push_back('/');
  return clean;
}

bool methodMatches(const std::string& route_method, const std::string& method) {
  // A GET route also serves HEAD; the ResponseWriter withholds the body for HEAD.
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<HostPort> splitHostPort(std::string_view text, std::string_view default_port) {
  if (text.empty()) return std::nullopt;
  HostPort result;
  std::string_view rest;
  // The brackets stay part of the host, so "[::1]:80" and "[::1]" compare equal.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first colon ends the host: "a:b:c" leaves "b:c" as the port text, which
    // fails the digit check.
    size_t colon = text.find(':');
    result.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) {
    result.port = std::string(default_port);
  } else {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    result.port = std::string(rest);
  }
  if (result.host.empty()) return std::nullopt;
  std::transform(result.host.begin(), result.host.end(), result.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

bool SameOriginOrNoOrigin(const Request& r) {
  std::optional<std::string_view> origin = r.Header("Origin");
  if (!origin) return true;
  // The server speaks plain HTTP, so a page of the same origin is "http://".
  constexpr std::string_view kScheme = "http://";
  if (origin->size() <= kScheme.size() || !EqualsIgnoreCase(origin->substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view origin_authority = origin->substr(kScheme.size());
  // One trailing slash is tolerated; a path, query, fragment or user part means the origin is not
  // a bare authority and is refused.
  if (!origin_authority.empty() && origin_authority.back() == '/') origin_authority.remove_suffix(1);
  if (origin_authority.find_first_of("/?#@") != std::string_view::npos) return false;
  std::optional<std::string_view> host = r.Header("Host");
  // An Origin without a Host cannot be compared and is refused.
  if (!host) return false;
  auto a = splitHostPort(origin_authority, "80");
  auto b = splitHostPort(*host, "80");
  if (!a || !b) return false;
  return a->host == b->host && a->port == b->port;
}

void Router::Handle(std::string_view pattern, HandlerFunc handler, ErrorForm error_form) {
  size_t blank = pattern.find(' ');
  // The pattern needs a blank followed by '/': "GET" or "GET x" aborts.
  if (blank == std::string_view::npos || blank + 1 >= pattern.size() || pattern[blank + 1] != '/') {
    std::fprintf(stderr, "router: malformed pattern %.*s\n", static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  Route route;
  route.method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  // "GET /" becomes a prefix route with no segments, which matches every path, since every split
  // path has at least one segment.
  route.prefix = path.back() == '/';
  if (route.prefix) path.remove_suffix(1);
  if (!path.empty()) {
    for (std::string_view segment : splitPath(path)) {
      Segment s;
      if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
        s.wildcard = true;
        s.text = std::string(segment.substr(1, segment.size() - 2));
      } else {
        s.text = std::string(segment);
      }
      route.segments.push_back(std::move(s));
    }
  }
  route.handler = std::move(handler);
  route.error_form = error_form;
  routes_.push_back(std::move(route));
}

bool Router::pathMatches(const Route& route, const std::vector<std::string_view>& segments) {
  if (route.prefix) {
    // A prefix route needs strictly more segments: pattern "GET /api/" has ["api"]; "/api/" splits
    // to "api", "" and matches, "/api" does not.
    if (segments.size() <= route.segments.size()) return false;
  } else if (segments.size() != route.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.wildcard) {
      // An empty segment, as from a trailing slash, never fills a wildcard.
      if (segments[i].empty()) return false;
      continue;
    }
    // Literals are compared after decoding, so "%61pi" matches "api"; a segment that cannot be
    // decoded never matches a literal.
    std::optional<std::string> decoded = PercentDecode(segments[i], /*plus_as_space=*/false);
    if (!decoded || *decoded != s.text) return false;
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t common = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < common; ++i) {
    bool a_literal = !a.segments[i].wildcard;
    bool b_literal = !b.segments[i].wildcard;
    // The first position where one is literal and the other wildcard decides: "/api/x" beats
    // "/api/{id}". Then a full route beats a prefix, then more segments win.
    if (a_literal != b_literal) return a_literal;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  return a.segments.size() > b.segments.size();
}

void Router::SetHostCheck(std::function<bool(std::string_view host)> check) {
  host_check_ = std::move(check);
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (host_check_) {
    std::optional<std::string_view> host = r.Header("Host");
    // A request without a Host header passes the check.
    if (host && !host_check_(*host)) {
      // The route's own error form when the path names one.
      const std::string clean = cleanPath(r.raw_path());
      std::vector<std::string_view> segments = splitPath(clean);
      bool json = false;
      for (const Route& route : routes_) {
        if (pathMatches(route, segments) && methodMatches(route.method, r.method())) {
          json = route.error_form == ErrorForm::kJson;
          break;
        }
      }
      if (json) {
        WriteJsonError(w, 403, "cross-origin request refused");
      } else {
        WriteTextError(w, 403, "cross-origin request refused");
      }
      return;
    }
  }
  const std::string& raw_path = r.raw_path();
  std::string clean = cleanPath(raw_path);
  // A path that cleaning changes is redirected with its query: "/a//b?x=1" gets 301 to "/a/b?x=1",
  // with no body.
  if (clean != raw_path) {
    std::string location = clean;
    if (!r.raw_query().empty()) location += "?" + r.raw_query();
    w.SetHeader("Location", location);
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    return;
  }

  // Here raw_path equals its cleaned form, so the segments are already normalized.
  std::vector<std::string_view> segments = splitPath(raw_path);
  const Route* best = nullptr;
  bool path_known = false;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!pathMatches(route, segments)) continue;
    path_known = true;
    allowed.insert(route.method);
    // The set keeps the methods sorted and unique, so Allow reads like "GET, HEAD, POST".
    if (route.method == "GET") allowed.insert("HEAD");
    if (!methodMatches(route.method, r.method())) continue;
    if (best == nullptr || moreSpecific(route, *best)) best = &route;
  }

  if (best == nullptr) {
    if (path_known) {
      std::string allow;
      for (const std::string& method : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
      }
      w.SetHeader("Allow", allow);
      WriteTextError(w, 405, "Method Not Allowed");
    } else {
      WriteTextError(w, 404, "404 page not found");
    }
    return;
  }

  // The origin check runs only after a route is chosen, so 404 and 405 come before 403.
  if (best->method == "POST" && !SameOriginOrNoOrigin(r)) {
    if (best->error_form == ErrorForm::kJson) {
      WriteJsonError(w, 403, "cross-origin request refused");
    } else {
      WriteTextError(w, 403, "cross-origin request refused");
    }
    return;
  }

  for (size_t i = 0; i < best->segments.size(); ++i) {
    if (!best->segments[i].wildcard) continue;
    // A wildcard segment that cannot be decoded gives an empty value.
    std::optional<std::string> decoded = PercentDecode(segments[i], /*plus_as_space=*/false);
    r.SetPathValue(best->segments[i].text, decoded.value_or(std::string()));
  }
  best->handler(w, r);
}

}  // namespace linetally::httpserver
