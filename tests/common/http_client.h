// A small blocking HTTP/1.1 client for tests, over loopback sockets to
// 127.0.0.1 only. TestClient sends raw request text and reads responses
// framed by Content-Length, chunked encoding or the connection's close;
// Fetch makes one request on a new connection; EventStream reads a
// server-sent event stream frame by frame. Not thread-safe: one object is
// used by one thread.

#ifndef LINETALLY_TESTS_COMMON_HTTP_CLIENT_H_
#define LINETALLY_TESTS_COMMON_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/common/loopback.h"

namespace linetally::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when no whole response came
  std::string head;  // the status line and header lines as received
  HttpHeaders headers;
  std::string body;

  // The first value of header `name` (any letter case); nothing when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

class TestClient {
 public:
  // Connects to 127.0.0.1:port from 127.0.0.`source_host`
  // (LoopbackConnection); check connected().
  explicit TestClient(int port, int source_host = 1);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const;
  bool Send(std::string_view raw);
  // Reads one whole response (skipping "100 Continue"); only its head when
  // `head` is set. Nothing on timeout or a broken response.
  std::optional<HttpResponse> ReadResponse(bool head = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the status line and headers only (for streams).
  std::optional<HttpResponse> ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The data of the next chunk of a chunked body, "" for the last chunk;
  // nothing when no whole chunk comes within `timeout`, the connection
  // closes or the framing is broken.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout);
  // Reads until `needle` has been seen in the bytes after the headers, or the
  // timeout; returns every byte read after the headers so far (still in
  // their chunk framing), without consuming them.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads to the end of the connection and returns the bytes not consumed
  // yet; true in `*closed` when the server closed it within `timeout`.
  std::string ReadToClose(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // True when the server closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // True once the server has closed the connection (as far as read).
  bool closed() const { return eof_; }
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what arrives before `deadline` into pending_; false on time-out,
  // close or error.
  bool fill(Clock::time_point deadline);
  std::optional<std::string> readChunkBefore(Clock::time_point deadline);

  std::unique_ptr<LoopbackConnection> conn_;
  std::string pending_;  // bytes read and not yet consumed
  bool eof_ = false;
};

// Sends one request ("Connection: close") on a new connection and reads the
// answer to the connection's end within 30 s. Bytes the server sends after
// the framed response are kept at the end of the body, so that a test sees
// them. Status 0 when the connection or the response failed.
HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const HttpHeaders& headers = {}, std::string_view body = {});

// A GET of a server-sent event stream that stays open.
class EventStream {
 public:
  // Connects (from 127.0.0.`source_host`) and reads the response head (up
  // to 10 s).
  EventStream(int port, const std::string& target, int source_host = 1);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The response status once the stream is open; 0 when it failed.
  int status() const { return status_; }
  // The status line and headers as received.
  const std::string& head() const { return head_; }

  // The text of the next "data: ...\n\n" frame (another frame whole); nothing
  // when none came within `limit` or the stream ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit);
  // True once the server has ended the stream (waits up to `limit`).
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  // Adds the next chunk of the body to data_; false when none came before
  // `deadline` or the stream ended.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  TestClient client_;
  int status_ = 0;
  std::string head_;
  std::string data_;  // decoded body not yet returned
  bool ended_ = false;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_HTTP_CLIENT_H_
