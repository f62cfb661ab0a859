/*
 * Buffers a response's headers and up to 64 KiB of body, and the first send fixes the framing. A
 * Content-Length that was declared or can be computed because the whole body is known is sent as
 * such; otherwise an HTTP/1.1 stream is chunked and an HTTP/1.0 stream ends by closing the
 * connection. Write and Flush send when needed, and Finish sends what remains and reports whether
 * the connection may carry another request. ThreadWatch runs a callback from its own thread when
 * the connection reports the request done.
 */
#include "internal/handlers/response_writer.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "internal/handlers/connection.h"
#include "internal/handlers/request.h"

namespace linetally::handlers {

namespace {

// Body bytes kept before they are sent as one piece.
constexpr size_t kBufferSize = 64 * 1024;

// 1xx, 204 and 304 answers never carry a body.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendDate(std::string* out) {
  time_t now = ::time(nullptr);
  struct tm tm_utc;
  ::gmtime_r(&now, &tm_utc);
  char text[64];
  // The HTTP date form in UTC, for example "Sun, 06 Nov 1994 08:49:37 GMT".
  size_t n = ::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
  out->append(text, n);
}

void AppendDecimal(std::string* out, uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

// Waits on a background thread for Connection::WaitDone and calls on_done only when that returns
// true. The destructor writes to the eventfd so that the wait ends, then joins the thread, so the
// thread has finished before the watch is gone.
class ThreadWatch : public DoneWatch {
 public:
  ThreadWatch(Connection* connection, std::function<void()> on_done)
      : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    // Without a descriptor to stop it by (out of descriptors) or a thread to
    // run it there is no watch; the route then notices the end through
    // Done().
    if (stop_fd_ < 0) return;
    try {
      // stop_fd_ is set before the thread starts, so the thread reads a valid descriptor through
      // this.
      thread_ = std::thread([this, connection, fn = std::move(on_done)] {
        if (connection->WaitDone(stop_fd_)) fn();
      });
    } catch (const std::system_error&) {
      // Out of threads: no watch either.
      ::close(stop_fd_);
      stop_fd_ = -1;
    }
  }
  ~ThreadWatch() override {
    if (stop_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    thread_.join();
    ::close(stop_fd_);
  }

 private:
  int stop_fd_;
  std::thread thread_;
};

}  // namespace

// An unlisted code gives "", which leaves the status line ending in a space.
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
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

ResponseWriter::ResponseWriter(Connection* connection, bool head, int http_version, bool keep_alive)
    : connection_(connection), head_(head), http_version_(http_version), keep_alive_(keep_alive) {}

ResponseWriter::~ResponseWriter() = default;

// Ignored once the headers are fixed; an earlier value under any letter case is replaced.
void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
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

// A Content-Length that does not parse as a whole number is dropped, so the framing is chosen when
// the headers are sent; "Connection: close" turns off keep-alive.
void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  if (auto length = GetHeader("Content-Length")) {
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && ptr == length->data() + length->size()) {
      declared_length_ = value;
    } else {
      DelHeader("Content-Length");
    }
  }
  if (auto connection = GetHeader("Connection"); connection && EqualsIgnoreCase(*connection, "close")) {
    keep_alive_ = false;
  }
}

Status ResponseWriter::Write(std::string_view data) {
  if (write_error_) return Fail(*write_error_);
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return Ok();
  if (!BodyAllowed(status_)) return Fail(Error("request method or response status code does not allow body"));
  // More bytes than announced would be read as the start of the next response.
  if (declared_length_ && body_bytes_ + data.size() > *declared_length_) {
    return Fail(Error("http: wrote more than the declared Content-Length"));
  }
  body_bytes_ += data.size();
  // For a HEAD request the bytes are counted for its Content-Length but never sent.
  if (head_) return Ok();
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    return Ok();
  }
  // Over 64 KiB, the buffer and the new data go out together in one send.
  return SendBuffered(data, /*final=*/false);
}

Status ResponseWriter::Flush() {
  if (write_error_) return Fail(*write_error_);
  if (!wrote_header_) WriteHeader(200);
  // An empty Flush still sends the headers the first time, which fixes chunked or close framing.
  if (headers_sent_ && buffer_.empty()) return Ok();
  return SendBuffered({}, /*final=*/false);
}

bool ResponseWriter::Done() const { return connection_->PeerClosed() || connection_->ShuttingDown(); }

std::unique_ptr<DoneWatch> ResponseWriter::WatchDone(std::function<void()> on_done) {
  return std::make_unique<ThreadWatch>(connection_, std::move(on_done));
}

bool ResponseWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (write_error_) return false;
  // A final send is needed when the headers are still unsent, bytes remain, or a chunked body
  // still lacks its last chunk. Example: a small body that was never flushed goes out here with a
  // Content-Length equal to its size.
  if (!headers_sent_ || !buffer_.empty() || chunked_) {
    if (!SendBuffered({}, /*final=*/true)) return false;
  }
  // The connection cannot be reused when the body ended by close, when fewer bytes were written
  // than declared, or when a send failed.
  if (close_delimited_) return false;
  if (declared_length_ && !head_ && *declared_length_ != body_bytes_) return false;
  return keep_alive_;
}

void ResponseWriter::AppendHeaderBlock(std::string* out, bool final, size_t body_size) {
  out->append(http_version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendDecimal(out, static_cast<uint64_t>(status_));
  out->push_back(' ');
  out->append(StatusText(status_));
  out->append("\r\n");

  // A connection that shuts down carries no further request: say so.
  if (keep_alive_ && connection_->ShuttingDown()) keep_alive_ = false;
  if (!keep_alive_) SetHeaderAfterStatus("Connection", "close");
  bool body_allowed = BodyAllowed(status_);
  if (body_allowed && !declared_length_) {
    if (final) {
      // The whole body is known: say how long it is.
      std::string length;
      // A HEAD buffer is always empty, so its length is the counted body_bytes_, the length a GET
      // would have had.
      AppendDecimal(&length, head_ ? body_bytes_ : body_size);
      SetHeaderAfterStatus("Content-Length", length);
    } else if (head_) {
      // Nothing follows the headers of a HEAD answer.
    } else if (http_version_ >= 11) {
      chunked_ = true;
      SetHeaderAfterStatus("Transfer-Encoding", "chunked");
    } else {
      close_delimited_ = true;
      keep_alive_ = false;
      SetHeaderAfterStatus("Connection", "close");
    }
  }
  for (const auto& [name, value] : headers_) {
    out->append(name);
    out->append(": ");
    out->append(value);
    out->append("\r\n");
  }
  out->append("Date: ");
  AppendDate(out);
  out->append("\r\n\r\n");
}

// Unlike SetHeader this works after WriteHeader, since the header block is built only at send
// time.
void ResponseWriter::SetHeaderAfterStatus(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [name](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
}

Status ResponseWriter::SendBuffered(std::string_view extra, bool final) {
  std::string head;
  size_t payload = buffer_.size() + extra.size();
  if (!headers_sent_) {
    AppendHeaderBlock(&head, final, payload);
    headers_sent_ = true;
  }
  Status sent;
  if (head_ || !BodyAllowed(status_)) {
    sent = head.empty() ? Ok() : connection_->SendAll({head});
  } else if (chunked_) {
    if (payload > 0) {
      char size_line[24];
      // The chunk size is in hex: 70000 bytes give "11170\r\n".
      int n = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", payload);
      std::string_view size_text(size_line, static_cast<size_t>(n));
      // On the final send the data chunk and the terminating zero chunk go out in one call.
      sent = connection_->SendAll({head, size_text, buffer_, extra, final ? "\r\n0\r\n\r\n" : "\r\n"});
    } else {
      sent = connection_->SendAll({head, final ? "0\r\n\r\n" : ""});
    }
  } else {
    sent = connection_->SendAll({head, buffer_, extra});
  }
  buffer_.clear();
  if (!sent) {
    // Kept so that every later Write, Flush and Finish fails with the same error.
    write_error_ = sent.error();
    return sent;
  }
  return Ok();
}

}  // namespace linetally::handlers
