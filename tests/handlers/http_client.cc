/*
 * Gives tests a small blocking HTTP/1.1 client over IPv4 loopback. Fetch opens a TestClient,
 * writes one request with Connection: close and returns what ReadResponse parses. Received bytes
 * gather in pending_, which ReadHead, the body readers, ReadUntil and WaitClosed consume. Fill is
 * the only place that reads the socket and sets eof_. Failures show up as an empty optional or a
 * default-built HttpResponse.
 */
#include "tests/handlers/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace linetally::handlers::testing {

using Clock = std::chrono::steady_clock;

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The length check comes first, then a case-insensitive compare. The first header of that name
    // wins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

TestClient::TestClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect leaves fd_ at -1, which Fill and Close treat as no socket.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TestClient::Send(std::string_view raw) {
  while (!raw.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    // Short writes are resumed from where they stopped.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TestClient::Fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  // The time left is floored at 0, so a late call still polls once without waiting. A poll timeout
  // returns false but leaves eof_ clear.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  // Zero bytes means the server closed the connection. An error is treated the same way, and
  // either one ends all further reads.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> TestClient::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end);
      pending_.erase(0, end + 4);
      HttpResponse response;
      size_t line_end = head.find("\r\n");
      std::string status_line = head.substr(0, line_end);
      // A status line shorter than "HTTP/1.1 200" has no code. The code is read from offset 9,
      // after the version and the space.
      if (status_line.size() < 12) return std::nullopt;
      response.status = std::atoi(status_line.c_str() + 9);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          // Only spaces after the colon are trimmed, and a line without a colon is dropped.
          size_t value_start = line.find_first_not_of(' ', colon + 1);
          response.headers.emplace_back(line.substr(0, colon),
                                        value_start == std::string::npos ? "" : line.substr(value_start));
        }
        pos = next + 2;
      }
      return response;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<HttpResponse> TestClient::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<HttpResponse> response = ReadHead(timeout);
  while (response && response->status == 100) response = ReadHead(timeout);
  if (!response || head) return response;
  if (auto length = response->Header("Content-Length")) {
    // Exactly Content-Length bytes are taken, and any surplus stays in pending_.
    size_t want = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < want) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response->body = pending_.substr(0, want);
    pending_.erase(0, want);
    return response;
  }
  if (auto te = response->Header("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size line is hex, and strtoull stops at anything after the digits. Each chunk must end
      // in CR LF, and a zero-size chunk followed by CR LF ends the body. For example,
      // 5\r\nhello\r\n adds five bytes to the body and removes 10 from pending_.
      size_t size = std::strtoull(pending_.c_str(), nullptr, 16);
      while (pending_.size() < line_end + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      if (pending_.compare(line_end + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      response->body.append(pending_, line_end + 2, size);
      pending_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return response;
    }
  }
  // With neither a length nor chunking, the body runs until the connection closes. If the deadline
  // comes first, nothing is returned.
  while (Fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  response->body = std::move(pending_);
  pending_.clear();
  return response;
}

std::string TestClient::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.find(needle) == std::string::npos) {
    if (!Fill(deadline)) break;
  }
  // Returns everything buffered, whether or not the needle was found, and consumes none of it.
  return pending_;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  TestClient client(port);
  if (!client.connected()) return {};
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // An empty POST still declares Content-Length: 0.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!client.Send(request)) return {};
  // A HEAD answer has no body to read.
  return client.ReadResponse(method == "HEAD").value_or(HttpResponse{});
}

}  // namespace linetally::handlers::testing
