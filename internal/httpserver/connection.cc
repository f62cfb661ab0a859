#include "internal/httpserver/connection.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "internal/base/log.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response_writer.h"

namespace linetally::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Bytes asked for per read: small for an idle connection, more while a
// large request arrives.
constexpr size_t kMinReadBytes = 4 * 1024;
constexpr size_t kMaxReadBytes = 64 * 1024;

// Beast's request parser, filling a Request directly: header fields are
// counted and measured as they are parsed (trailer fields too), so that no
// field can grow past what the response side could hold, and the body is
// kept as one string.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request* request, const ServerLimits& limits)
      : request_(request), max_fields_(limits.max_header_fields) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX)));
    body_limit(limits.max_body_bytes);
  }

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  std::string& body() { return body_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (++fields_ > max_fields_ || name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (!header_done_) request_->AddHeader(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request* request_;
  const size_t max_fields_;
  size_t fields_ = 0;
  bool header_done_ = false;
  std::string method_;
  std::string target_;
  int version_ = 0;
  std::string body_;
};

// True when every "Transfer-Encoding" field of `request` names chunked
// alone (or there is none): "gzip, chunked", "xchunked" and the like are
// codings the server does not implement.
bool onlyChunkedCoding(const Request& request) {
  for (const auto& [name, value] : request.headers()) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view coding = value;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (!EqualsIgnoreCase(coding, "chunked")) return false;
  }
  return true;
}

// The status that answers a request the parser refused.
int parseErrorStatus(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Counts line feeds in bytes of a header not yet complete: more lines than
// the field cap allows (request line, fields, blank line) end the request
// before the rest of it is buffered.
class HeaderLines {
 public:
  // False once `bytes` (the whole header buffered so far) holds too many lines.
  bool Check(const char* bytes, size_t size, size_t max_fields) {
    if (size < scanned_) scanned_ = lines_ = 0;  // something was consumed: count again
    lines_ += static_cast<size_t>(std::count(bytes + scanned_, bytes + size, '\n'));
    scanned_ = size;
    return lines_ <= max_fields + 2;
  }

 private:
  size_t scanned_ = 0;
  size_t lines_ = 0;
};

}  // namespace

Connection::Connection(std::unique_ptr<Socket> socket, Clock::time_point accepted)
    : socket_(std::move(socket)), peer_(socket_->peer()), accepted_(accepted) {}

Connection::~Connection() = default;

void Connection::answer(int status) {
  std::string response = PlainStatusResponse(status);
  (void)socket_->Write({response}, stall_limit_);
  socket_->CloseAfterAnswer();
}

void Connection::Serve(const Router& router, const ServerLimits& limits, AddressCounts* streams) {
  stall_limit_ = limits.stalled_write_timeout;
  beast::flat_buffer buffer(limits.max_header_bytes);
  // Reads more bytes into `buffer` before `deadline`.
  auto read_more = [&](Clock::time_point deadline, bool idle) -> IoResult<size_t> {
    size_t room = std::clamp(buffer.size(), kMinReadBytes, kMaxReadBytes);
    room = std::min(room, buffer.max_size() - buffer.size());
    auto space = buffer.prepare(room);
    IoResult<size_t> n = socket_->Read(static_cast<char*>(space.data()), space.size(), deadline, idle);
    if (n) buffer.commit(*n);
    return n;
  };
  bool first = true;

  for (;;) {
    // Wait for the next request: the first one's header must arrive within
    // the header limit counted from the accept; between requests a
    // connection may idle for the idle limit, and closes as soon as
    // shutdown begins.
    if (buffer.size() == 0) {
      if (buffer.capacity() > kMaxReadBytes) buffer.shrink_to_fit();
      Clock::time_point deadline = first ? accepted_ + limits.read_header_timeout : Clock::now() + limits.idle_timeout;
      if (!read_more(deadline, /*idle=*/true)) return;
    }
    Clock::time_point header_deadline = (first ? accepted_ : Clock::now()) + limits.read_header_timeout;
    first = false;

    Request request;
    RequestParser parser(&request, limits);
    HeaderLines lines;
    error_code ec;
    try {
      for (;;) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec) break;
        if (ec != http::error::need_more) {
          answer(parseErrorStatus(ec));
          return;
        }
        if (!lines.Check(static_cast<const char*>(buffer.data().data()), buffer.size(), limits.max_header_fields) ||
            buffer.size() >= limits.max_header_bytes) {
          answer(431);
          return;
        }
        // A header that does not arrive in time closes the connection.
        if (!read_more(header_deadline, /*idle=*/false)) return;
      }
    } catch (const std::length_error&) {
      answer(431);
      return;
    }

    request.set_method(parser.method());
    request.set_version(parser.version());
    request.set_remote_addr(peer_);
    if (!request.SetTarget(parser.target()) || parser.version() < 10) {
      answer(400);
      return;
    }
    // The only transfer coding the server reads is chunked: a body in any
    // other (or in chunked on top of another) cannot be read, and the
    // request is not run.
    if (!onlyChunkedCoding(request)) {
      answer(501);
      return;
    }

    if (!parser.is_done()) {
      // A body announced with "Expect: 100-continue" is asked for.
      if (auto expect = request.Header("Expect"); expect && EqualsIgnoreCase(*expect, "100-continue")) {
        std::string go_on = ContinueResponse();
        if (!socket_->Write({go_on}, stall_limit_)) return;
      }
      // The whole body must arrive within its limit of the header's end.
      Clock::time_point body_deadline = Clock::now() + limits.read_body_timeout;
      parser.eager(true);
      try {
        while (!parser.is_done()) {
          if (buffer.size() > 0) {
            size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec) continue;
            if (ec != http::error::need_more) {
              answer(parseErrorStatus(ec));
              return;
            }
            if (buffer.size() >= buffer.max_size()) {
              answer(431);  // a trailer larger than a header may be
              return;
            }
          }
          IoResult<size_t> n = read_more(body_deadline, /*idle=*/false);
          if (!n) {
            if (n.error().end == IoEnd::kTimedOut) answer(408);
            return;
          }
        }
      } catch (const std::length_error&) {
        answer(431);
        return;
      }
    }
    bool keep_alive = parser.keep_alive() && parser.version() >= 11;
    request.set_body(std::move(parser.body()));

    bool head = request.method() == "HEAD";
    ResponseWriter writer(socket_.get(), stall_limit_, head, parser.version(), keep_alive && !ShuttingDown());
    writer.SetStreamPlaces(streams, ClientAddress(peer_));
    try {
      router.Serve(writer, request);
    } catch (const std::exception& e) {
      log::Error("HTTP handler failed", {{"path", request.path()}, {"error", std::string(e.what())}});
      if (!writer.headers_sent()) answer(500);
      return;
    }
    bool reusable = writer.Finish();
    if (!reusable || !keep_alive || ShuttingDown()) return;
  }
}

}  // namespace linetally::httpserver
