// A small blocking HTTP/1.1 client for tests, over POSIX sockets to
// 127.0.0.1 only. One request per connection ("Connection: close"); chunked
// bodies are decoded. EventStream reads a server-sent event stream frame by
// frame.

#ifndef LINETALLY_TESTS_INTEGRATION_HTTP_CLIENT_H_
#define LINETALLY_TESTS_INTEGRATION_HTTP_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linetally::testing {

struct HttpResponse {
  int status = 0;  // 0 when the request failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

// A GET of a server-sent event stream that stays open.
class EventStream {
 public:
  EventStream(int port, const std::string& target);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Status and headers, read once the stream is open (0 when it failed).
  int status() const { return status_; }
  const std::string& head() const { return head_; }

  // The text of the next "data: ...\n\n" frame; nothing when none came
  // within `limit` or the stream ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit);
  // True once the server has closed the stream (waits up to `limit`).
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  // Reads more bytes into the decoded body; false on end or timeout.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string raw_;   // bytes received after the header, still chunk-framed
  std::string data_;  // decoded body not yet consumed
  bool closed_ = false;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_INTEGRATION_HTTP_CLIENT_H_
