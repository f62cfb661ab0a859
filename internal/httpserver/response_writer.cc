/*
 * Builds and sends one HTTP response for a route through Beast's response serializer. Headers
 * gather in a list until WriteHeader, explicit or implied by the first write, fixes the status.
 * The first send then picks the framing: the route's Content-Length, a computed one when Finish
 * knows the whole body, chunked for HTTP/1.1, or close-delimited for HTTP/1.0. It also builds a
 * Framing whose serializer turns each body piece into bytes for the socket. Small writes collect
 * in a 64 KiB buffer, while SendBlock hands a whole block to a background socket write that the
 * next send waits for.
 */
#include "internal/httpserver/response_writer.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "internal/base/integer.h"
#include "internal/httpserver/address_counts.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/socket.h"

namespace linetally::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Body bytes kept before they are sent as one piece.
constexpr size_t kBufferSize = 64 * 1024;

// Statuses 1xx, 204 and 304 carry no body, so writing after WriteHeader(204) fails, and
// prepareHeader neither sizes nor chunks their body.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// "Tue, 15 Dec 2026 05:58:01 GMT"
std::string dateText() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto days = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{days};
  // Seconds since midnight UTC: 3723 prints as 01:02:03 through / 3600, / 60 % 60 and % 60.
  const int seconds_of_day = static_cast<int>((now - days).count());
  // c_encoding counts from Sunday as 0, matching the order of kDays.
  unsigned weekday = std::chrono::weekday{days}.c_encoding();
  char text[64];
  int n = std::snprintf(text, sizeof(text), "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday],
                        static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                        static_cast<int>(date.year()), seconds_of_day / 3600, seconds_of_day / 60 % 60,
                        seconds_of_day % 60);
  return std::string(text, static_cast<size_t>(n));
}

std::string decimalText(uint64_t value) {
  // The 20 digits of the largest uint64_t fit in 24 bytes, so to_chars cannot run out of room.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  return std::string(digits, result.ptr);
}

// A whole message as the serializer frames it.
template <class Body>
std::string serialize(http::response<Body>& res) {
  // Frames a complete message: each call to next hands over what the serializer has ready, and
  // consuming exactly that much moves it on until is_done.
  http::response_serializer<Body> sr{res};
  std::string out;
  beast::error_code ec;
  while (!sr.is_done()) {
    size_t total = 0;
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
    });
    if (ec) break;
    sr.consume(total);
  }
  return out;
}

class SocketWatch : public DoneWatch {
 public:
  explicit SocketWatch(Socket* socket) : socket_(socket) {}
  // Stopping the watch on destruction makes the WatchDone callback last exactly as long as the
  // returned object.
  ~SocketWatch() override { socket_->StopWatch(); }

 private:
  Socket* socket_;
};

}  // namespace

// The response being sent: the message whose header the serializer frames,
// and the body bytes handed to it piece by piece.
struct ResponseWriter::Framing {
  http::response<http::buffer_body> res;
  // The serializer is constructed from res, so res must be declared before it.
  http::response_serializer<http::buffer_body> sr{res};
  size_t pending_bytes = 0;  // bytes of the background write, to consume after it
};

std::string PlainStatusResponse(int status) {
  // For 431 the body reads "431 Request Header Fields Too Large".
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  std::string_view reason = StatusText(status);
  res.reason(beast::string_view(reason.data(), reason.size()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = text;
  // prepare_payload sets Content-Length from the body, so the client knows where this short answer
  // ends.
  res.prepare_payload();
  return serialize(res);
}

// The interim 100 answer has no body and no fields; Connection sends it before reading an
// announced body.
std::string ContinueResponse() {
  http::response<http::empty_body> res{http::status::continue_, 11};
  return serialize(res);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // An unlisted status gets an empty text, and prepareHeader then sets no reason of its own.
    default: return "";
  }
}

ResponseWriter::ResponseWriter(Socket* socket, std::chrono::milliseconds stall_limit, bool head, int http_version,
                               bool keep_alive)
    : socket_(socket), stall_limit_(stall_limit), head_(head), http_version_(http_version), keep_alive_(keep_alive) {}

ResponseWriter::~ResponseWriter() {
  // The bytes of a background write stay in place until it ends.
  if (pending_) (void)socket_->FinishWrite();
  // A place taken by TakeStreamPlace is given back exactly once, when the writer ends.
  if (holds_stream_place_) stream_places_->Give(address_);
}

void ResponseWriter::SetStreamPlaces(AddressCounts* places, std::string address) {
  stream_places_ = places;
  address_ = std::move(address);
}

bool ResponseWriter::TakeStreamPlace() {
  // Taking again after a success does not count twice; with no counter set, every stream is
  // allowed.
  if (holds_stream_place_ || stream_places_ == nullptr) return true;
  holds_stream_place_ = stream_places_->Take(address_);
  return holds_stream_place_;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  // After the header is fixed, changes are ignored. Before that, setting a header replaces every
  // field of the same name, whatever its case.
  if (wrote_header_) return;
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  if (wrote_header_) return;
  std::erase_if(headers_, [name](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::optional<std::string_view> ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  // A declared length bounds every later write and keeps prepareHeader from choosing chunked or
  // close-delimited framing. A value ParseInteger refuses is removed, so the body is framed as if
  // none had been set.
  if (auto length = GetHeader("Content-Length")) {
    if (std::expected<uint64_t, IntegerError> value = ParseInteger<uint64_t>(*length)) {
      declared_length_ = *value;
    } else {
      std::erase_if(headers_, [](const auto& h) { return EqualsIgnoreCase(h.first, "Content-Length"); });
    }
  }
  // A route that sets "Connection: close" makes Finish report the connection as not reusable.
  if (auto connection = GetHeader("Connection"); connection && EqualsIgnoreCase(*connection, "close")) {
    keep_alive_ = false;
  }
}

Status ResponseWriter::Write(std::string_view data) {
  if (write_error_) return Fail(*write_error_);
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return Ok();
  // These refusals go through Fail rather than failed, so they do not make the writer's later
  // calls fail; socket errors do.
  if (!bodyAllowed(status_)) return Fail(Error("request method or response status code does not allow body"));
  // More bytes than announced would be read as the start of the next response.
  if (declared_length_ && body_bytes_ + data.size() > *declared_length_) {
    return Fail(Error("http: wrote more than the declared Content-Length"));
  }
  body_bytes_ += data.size();
  // A HEAD answer counts the bytes without keeping them, so its final Content-Length matches the
  // body a GET would send.
  if (head_) return Ok();
  // Example: with 60 KiB buffered, 10 KiB more exceeds 64 KiB, so the 60 KiB go out and the 10 KiB
  // start a new buffer.
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    return Ok();
  }
  if (!buffer_.empty()) {
    Status sent = sendBody(buffer_, /*final=*/false);
    buffer_.clear();
    if (!sent) return sent;
  }
  // A piece of 64 KiB or more goes out directly instead of being copied into the buffer.
  if (data.size() >= kBufferSize) return sendBody(data, /*final=*/false);
  buffer_.append(data);
  return Ok();
}

// Only one background write is out at a time: finishPending first waits for the previous one. The
// block's bytes are taken by swap, and the caller gets back the previous block's string, emptied,
// to refill.
Status ResponseWriter::SendBlock(std::string* block) {
  if (write_error_) return Fail(*write_error_);
  if (!wrote_header_) WriteHeader(200);
  if (block->empty()) return Ok();
  if (!bodyAllowed(status_)) return Fail(Error("request method or response status code does not allow body"));
  if (declared_length_ && body_bytes_ + block->size() > *declared_length_) {
    return Fail(Error("http: wrote more than the declared Content-Length"));
  }
  body_bytes_ += block->size();
  if (head_) {
    block->clear();
    return Ok();
  }
  if (Status done = finishPending(); !done) return done;
  if (!buffer_.empty()) {
    Status sent = sendBody(buffer_, /*final=*/false);
    buffer_.clear();
    if (!sent) return sent;
  }
  // A header prepared here is never final, so without a declared length it is chunked on HTTP/1.1
  // and close-delimited on HTTP/1.0.
  if (!headers_sent_) prepareHeader(/*final=*/false, 0);
  std::swap(in_flight_, *block);
  block->clear();
  auto& body = framing_->res.body();
  body.data = in_flight_.data();
  body.size = in_flight_.size();
  // A block is never the last piece; Finish ends the body.
  body.more = true;
  // What the serializer has ready (the chunk, with the header before the
  // first one) goes out in the background.
  std::vector<std::string_view> pieces;
  size_t total = 0;
  beast::error_code ec;
  framing_->sr.next(ec, [&](beast::error_code&, const auto& buffers) {
    for (auto b : beast::buffers_range_ref(buffers)) {
      pieces.emplace_back(static_cast<const char*>(b.data()), b.size());
      total += b.size();
    }
  });
  if (ec) return failed("write: " + ec.message());
  // The pieces point into the serializer and into in_flight_, so neither is consumed or replaced
  // until finishPending has waited for the write.
  framing_->pending_bytes = total;
  socket_->StartWrite(std::move(pieces), stall_limit_);
  pending_ = true;
  return Ok();
}

// Lets a caller wait a bounded time for the background write; true when none is out.
bool ResponseWriter::BlockSentWithin(std::chrono::milliseconds limit) {
  return !pending_ || socket_->WriteEndedWithin(limit);
}

Status ResponseWriter::finishPending() {
  if (!pending_) return Ok();
  // pending_ is cleared before the wait, so a failed write is waited for only once and its error
  // is kept by failed.
  pending_ = false;
  IoResult<void> written = socket_->FinishWrite();
  if (!written) return failed(written.error().text);
  framing_->sr.consume(framing_->pending_bytes);
  framing_->pending_bytes = 0;
  // pump then sends what the serializer still holds for this piece and stops at need_buffer, where
  // it waits for the next body piece.
  return pump(/*header_only=*/false);
}

Status ResponseWriter::Flush() {
  if (write_error_) return Fail(*write_error_);
  if (!wrote_header_) WriteHeader(200);
  if (Status done = finishPending(); !done) return done;
  // With the header not yet sent, an empty buffer still goes to sendBody, which sends the header
  // alone.
  if (headers_sent_ && buffer_.empty()) return Ok();
  Status sent = sendBody(buffer_, /*final=*/false);
  buffer_.clear();
  return sent;
}

// A client that has gone away or a server that is shutting down both end a response that runs
// until told to stop.
bool ResponseWriter::Done() const { return socket_->PeerClosed() || socket_->ShuttingDown(); }

std::unique_ptr<DoneWatch> ResponseWriter::WatchDone(std::function<void()> on_done) {
  // The watch reads (and drops) what the client sends: no further request
  // can be read from this connection.
  keep_alive_ = false;
  socket_->Watch(std::move(on_done));
  return std::make_unique<SocketWatch>(socket_);
}

bool ResponseWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (write_error_) return false;
  if (!finishPending()) return false;
  // A last send is needed when the header is still unsent (even for an empty body, which then gets
  // Content-Length: 0), when bytes remain buffered, or when the body is chunked and needs its
  // closing chunk.
  if (!headers_sent_ || !buffer_.empty() || chunked_) {
    Status sent = sendBody(buffer_, /*final=*/true);
    buffer_.clear();
    if (!sent) return false;
  }
  // A close-delimited body ends only when the connection closes.
  if (close_delimited_) return false;
  // Fewer body bytes than the declared length leave the client waiting for the rest, so the
  // connection is not reused. HEAD is exempt because its body is never sent.
  if (declared_length_ && !head_ && *declared_length_ != body_bytes_) return false;
  return keep_alive_;
}

void ResponseWriter::prepareHeader(bool final, size_t body_size) {
  // A connection that shuts down carries no further request: say so.
  if (keep_alive_ && socket_->ShuttingDown()) keep_alive_ = false;
  if (!keep_alive_) setHeaderAfterStatus("Connection", "close");
  bool body_allowed = bodyAllowed(status_);
  // A declared length stays as the route set it.
  if (body_allowed && !declared_length_) {
    // Example: Write("hello") then Finish sends the five buffered bytes with "Content-Length: 5".
    // A HEAD answer uses body_bytes_ because nothing was buffered.
    if (final) {
      // The whole body is known: say how long it is.
      setHeaderAfterStatus("Content-Length", decimalText(head_ ? body_bytes_ : body_size));
    } else if (head_) {
      // Nothing follows the headers of a HEAD answer.
    } else if (http_version_ >= 11) {
      chunked_ = true;
      setHeaderAfterStatus("Transfer-Encoding", "chunked");
    } else {
      // HTTP/1.0 has no chunked coding, so the body ends with the connection and keep-alive is
      // off.
      close_delimited_ = true;
      keep_alive_ = false;
      setHeaderAfterStatus("Connection", "close");
    }
  }
  // Each response gets a fresh message and serializer, and the Framing built here is the one every
  // later send feeds.
  framing_ = std::make_unique<Framing>();
  http::response<http::buffer_body>& res = framing_->res;
  res.version(http_version_ >= 11 ? 11 : 10);
  res.result(static_cast<unsigned>(status_));
  if (std::string_view reason = StatusText(status_); !reason.empty()) {
    res.reason(beast::string_view(reason.data(), reason.size()));
  }
  for (const auto& [name, value] : headers_) res.insert(name, value);
  // The Date field is always set here and replaces any Date the route gave.
  res.set(http::field::date, dateText());
  // An empty body marked "more" lets the serializer emit the header and then report need_buffer
  // until a real piece arrives.
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = true;
  // Only the header goes out for HEAD and for statuses without a body.
  if (head_ || !body_allowed) framing_->sr.split(true);
  headers_sent_ = true;
}

// Unlike SetHeader, this still works after WriteHeader, which prepareHeader needs once the status
// is fixed.
void ResponseWriter::setHeaderAfterStatus(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [name](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
}

// The error sticks: every later Write, SendBlock and Flush returns it, and Finish returns false.
Status ResponseWriter::failed(std::string text) {
  write_error_ = Error(std::move(text));
  return Fail(*write_error_);
}

// Sends one body piece, first waiting for any background write and, on the first send, preparing
// the header.
Status ResponseWriter::sendBody(std::string_view data, bool final) {
  if (Status done = finishPending(); !done) return done;
  if (!headers_sent_) {
    prepareHeader(final, data.size());
    // The serializer sends a header with no body bytes yet only on its own.
    if (data.empty() && !final) framing_->sr.split(true);
  }
  // HEAD answers and statuses without a body stop once the header is out.
  if (head_ || !bodyAllowed(status_)) return pump(/*header_only=*/true);
  auto& body = framing_->res.body();
  // buffer_body takes a non-const pointer, and the serializer only reads through it.
  body.data = data.empty() ? nullptr : const_cast<char*>(data.data());
  body.size = data.size();
  // A final piece tells the serializer the body ends here, which for a chunked body also emits the
  // closing chunk.
  body.more = !final;
  return pump(/*header_only=*/false);
}

// Writes synchronously what the serializer produces, each write bounded by the stall limit, until
// the message or its header is done.
Status ResponseWriter::pump(bool header_only) {
  auto& sr = framing_->sr;
  for (;;) {
    if (sr.is_done() || (header_only && sr.is_header_done())) return Ok();
    std::vector<std::string_view> pieces;
    size_t total = 0;
    beast::error_code ec;
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        pieces.emplace_back(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
    });
    // need_buffer means the current body piece is fully framed and the serializer waits for the
    // next, which is success here.
    if (ec == http::error::need_buffer) return Ok();
    if (ec) return failed("write: " + ec.message());
    IoResult<void> written = socket_->Write(pieces, stall_limit_);
    if (!written) return failed(written.error().text);
    // Bytes are consumed only after the write succeeds, so a failed write leaves the serializer
    // where it was.
    sr.consume(total);
  }
}

}  // namespace linetally::httpserver
