// A small blocking HTTP/1.1 client for the tests: it talks to 127.0.0.1 only,
// sends requests as raw text and reads responses framed by Content-Length,
// chunked encoding or the connection's close.

#ifndef LINETALLY_TESTS_HANDLERS_HTTP_CLIENT_H_
#define LINETALLY_TESTS_HANDLERS_HTTP_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linetally::handlers::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
};

class TestClient {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit TestClient(int port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view raw);
  // Reads one whole response; nothing on timeout or a broken response.
  std::optional<HttpResponse> ReadResponse(bool head = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the status line and headers only (for streams).
  std::optional<HttpResponse> ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `needle` has been seen in the bytes after the headers, or the
  // timeout; returns every byte read after the headers so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // True when the server closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;  // bytes read and not yet consumed
  bool eof_ = false;
};

// Sends one request on a new connection and reads the answer.
HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::string_view body = {});

}  // namespace linetally::handlers::testing

#endif  // LINETALLY_TESTS_HANDLERS_HTTP_CLIENT_H_
