// Request is one HTTP request as the server hands it to a route: method,
// path, query, headers and the whole body (read before the route runs, up to
// the server's body limit). The router fills in the values of the pattern's
// wildcards ("{id}") before it calls the route.
//
// A Request belongs to the connection thread that serves it; it is not
// thread-safe, and a route that hands parts of it to another thread copies
// them.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_REQUEST_H_
#define LINETALLY_INTERNAL_HTTPSERVER_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linetally::httpserver {

class Request {
 public:
  Request() = default;

  // "GET", "POST", ... exactly as the client sent it.
  const std::string& method() const { return method_; }
  // The path as the client sent it, still percent-encoded ("/api/devices/a%20b/events").
  const std::string& raw_path() const { return raw_path_; }
  // The path with percent-escapes decoded.
  const std::string& path() const { return path_; }
  // The text after '?' in the request target, without the '?'.
  const std::string& raw_query() const { return raw_query_; }
  // "HTTP/1.1" is 11, "HTTP/1.0" is 10.
  int version() const { return version_; }
  const std::string& body() const { return body_; }
  // The address of the client, "127.0.0.1:53412".
  const std::string& remote_addr() const { return remote_addr_; }

  // The first value of the query parameter `name`, decoded; empty when the
  // parameter is absent or empty.
  std::string Query(std::string_view name) const;
  // The first value of the header `name` (matched without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The decoded text that the route pattern's wildcard `name` matched; empty
  // when the pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;

  // Set by the server and the router.
  void set_method(std::string method) { method_ = std::move(method); }
  // Splits a request target ("/p/a?x=1") into path and query; false when the
  // target is not a path (or its path cannot be decoded).
  bool SetTarget(std::string_view target);
  void set_version(int version) { version_ = version; }
  void set_body(std::string body) { body_ = std::move(body); }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }
  void AddHeader(std::string name, std::string value);
  void SetPathValue(std::string name, std::string value);

 private:
  std::string method_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  int version_ = 11;
  std::string body_;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Decodes %XX escapes in `text`; in a query also '+' as a blank. Returns
// nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Case-insensitive ASCII comparison of header names and tokens.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_REQUEST_H_
