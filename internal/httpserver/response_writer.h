// ResponseWriter is how a route answers a request: it sets headers, sends
// the status, and writes the body. Small bodies are sent with a
// "Content-Length"; a body that outgrows the writer's buffer, or that the
// route flushes before it ends, is sent in chunks (HTTP/1.1) or up to the
// connection's close (HTTP/1.0). A HEAD request gets the headers only.
//
// A long-running route (a live event stream) takes a live-stream place
// (TakeStreamPlace: the places are capped per client address and in total)
// and asks WatchDone() to be told at once when the client goes away or the
// server begins to shut down. A
// download hands whole blocks to SendBlock(), which sends each in the
// background while the route makes the next. The status line, the headers
// and the chunks are framed by Beast's serializer.
//
// A ResponseWriter belongs to the thread that serves its request and is not
// thread-safe, except Done() and the watch, which may be used from any thread.

#ifndef LINETALLY_INTERNAL_HTTPSERVER_RESPONSE_WRITER_H_
#define LINETALLY_INTERNAL_HTTPSERVER_RESPONSE_WRITER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace linetally::httpserver {

class AddressCounts;
class Socket;

// The reason phrase of an HTTP status code ("Not Found").
std::string_view StatusText(int status);

// A whole response the server sends on its own: the status, a plain-text
// body naming it ("503 Service Unavailable") and "Connection: close".
std::string PlainStatusResponse(int status);
// The interim "100 Continue" response.
std::string ContinueResponse();

// Ends a watch started by ResponseWriter::WatchDone when destroyed; once the
// destructor returns, the callback is not running and never runs again.
class DoneWatch {
 public:
  virtual ~DoneWatch() = default;
};

class ResponseWriter {
 public:
  // Answers on `socket`, whose writes fail when the client takes nothing
  // for `stall_limit`. `head` is true for a HEAD request: the body is
  // counted but not sent. `keep_alive` tells whether the client may send
  // another request afterwards.
  ResponseWriter(Socket* socket, std::chrono::milliseconds stall_limit, bool head, int http_version, bool keep_alive);
  ~ResponseWriter();

  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Replaces every value of header `name`. No effect once the status is sent.
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::optional<std::string_view> GetHeader(std::string_view name) const;

  // Fixes the status and the headers. Later calls are ignored. They go out
  // with the first flushed bytes.
  void WriteHeader(int status);
  // Appends body bytes (status 200 if none was set). Fails once the client
  // can no longer be written to.
  Status Write(std::string_view data);
  // Sends *block as body bytes in the background and gives back an empty
  // string in its place (the block sent before, keeping its capacity), so
  // that the caller makes the next block while this one goes out. Waits
  // first for the block sent before. Fails once a send has failed.
  Status SendBlock(std::string* block);
  // True once the block SendBlock sent last is out (waits up to `limit`).
  bool BlockSentWithin(std::chrono::milliseconds limit);
  // Sends the status, the headers and what is buffered now.
  Status Flush();

  // Where TakeStreamPlace counts, and the client's address (set by the
  // server before the route runs).
  void SetStreamPlaces(AddressCounts* places, std::string address);
  // Takes one of the live-stream places for this response's client, held
  // until the response ends; false when its address, or all clients
  // together, hold every place there is (the route then answers 503).
  bool TakeStreamPlace();

  // True once the client has closed its side or the server is shutting down.
  bool Done() const;
  // Calls `on_done` once, from another thread, as soon as Done() becomes true.
  // Watching ends when the returned object is destroyed. Bytes the client
  // sends meanwhile are dropped, so the connection closes after this
  // response.
  std::unique_ptr<DoneWatch> WatchDone(std::function<void()> on_done);

  int status() const { return status_; }
  bool wrote_header() const { return wrote_header_; }
  bool headers_sent() const { return headers_sent_; }

  // Called by the server after the route returned: sends what is left and
  // ends the body. True when the connection may carry another request.
  bool Finish();

 private:
  struct Framing;

  // Sends the headers (when not yet sent) and `data` as body bytes, framed
  // as the response requires; `final` ends the body.
  Status sendBody(std::string_view data, bool final);
  // Fixes the framing headers and hands the header to the serializer.
  void prepareHeader(bool final, size_t body_size);
  // Writes what the serializer has ready until it wants more body bytes
  // (or, for `header_only`, until the header is out).
  Status pump(bool header_only);
  // Waits for the block SendBlock sent in the background.
  Status finishPending();
  Status failed(std::string text);
  // Sets a header the server itself decides on, after the status is fixed.
  void setHeaderAfterStatus(std::string_view name, std::string_view value);

  Socket* socket_;
  std::chrono::milliseconds stall_limit_;
  bool head_;
  int http_version_;
  bool keep_alive_;

  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  std::optional<uint64_t> declared_length_;
  uint64_t body_bytes_ = 0;
  std::string buffer_;
  std::optional<Error> write_error_;
  std::unique_ptr<Framing> framing_;
  std::string in_flight_;  // the block SendBlock is sending
  bool pending_ = false;   // a SendBlock write is under way
  AddressCounts* stream_places_ = nullptr;
  std::string address_;
  bool holds_stream_place_ = false;
};

}  // namespace linetally::httpserver

#endif  // LINETALLY_INTERNAL_HTTPSERVER_RESPONSE_WRITER_H_
