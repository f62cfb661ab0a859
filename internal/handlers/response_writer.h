// ResponseWriter is how a route answers a request: it sets headers, sends
// the status, and writes the body. Small bodies are sent with a
// "Content-Length"; a body that outgrows the writer's buffer, or that the
// route flushes before it ends, is sent in chunks (HTTP/1.1) or up to the
// connection's close (HTTP/1.0). A HEAD request gets the headers only.
//
// A long-running route (a live event stream) asks WatchDone() to be told at
// once when the client goes away or the server begins to shut down.
//
// A ResponseWriter belongs to the thread that serves its request and is not
// thread-safe, except Done() and the watch, which may be used from any thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_RESPONSE_WRITER_H_
#define LINETALLY_INTERNAL_HANDLERS_RESPONSE_WRITER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace linetally::handlers {

class Connection;

// The reason phrase of an HTTP status code ("Not Found").
std::string_view StatusText(int status);

// Ends a watch started by ResponseWriter::WatchDone when destroyed; once the
// destructor returns, the callback is not running and never runs again.
class DoneWatch {
 public:
  virtual ~DoneWatch() = default;
};

class ResponseWriter {
 public:
  // `head` is true for a HEAD request: the body is counted but not sent.
  // `keep_alive` tells whether the client may send another request afterwards.
  ResponseWriter(Connection* connection, bool head, int http_version, bool keep_alive);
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
  // Sends the status, the headers and what is buffered now.
  Status Flush();

  // True once the client has closed its side or the server is shutting down.
  bool Done() const;
  // Calls `on_done` once, from another thread, as soon as Done() becomes true.
  // Watching ends when the returned object is destroyed. When the system has
  // no descriptor or thread to spare, nothing watches: `on_done` is never
  // called and the route has to look at Done() now and then.
  std::unique_ptr<DoneWatch> WatchDone(std::function<void()> on_done);

  int status() const { return status_; }
  bool wrote_header() const { return wrote_header_; }

  // Called by the server after the route returned: sends what is left and
  // ends the body. True when the connection may carry another request.
  bool Finish();

 private:
  // Sends the headers (when not yet sent) and the buffered bytes followed by
  // `extra`, framed as the response requires.
  Status SendBuffered(std::string_view extra, bool final);
  void AppendHeaderBlock(std::string* out, bool final, size_t body_size);
  // Sets a header the server itself decides on, after the status is fixed.
  void SetHeaderAfterStatus(std::string_view name, std::string_view value);

  Connection* connection_;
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
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_RESPONSE_WRITER_H_
