/*
 * Implements the blocking loopback client declared in the header. Http and EventStream both
 * connect through ConnectLoopback, send text built by RequestText, parse the head (the text before
 * the first blank line) with ParseHead and unwrap chunked bodies with DecodeChunks. Http reads
 * until the server closes or 30 seconds pass with no data, then parses the whole buffer at once.
 * EventStream keeps its socket open: it parses the head once in its constructor, then feeds newly
 * read bytes from raw_ through DecodeChunks into data_, from which Next cuts blank-line-ended
 * frames.
 */
#include "tests/integration/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace linetally::testing {
namespace {

int ConnectLoopback(int port) {
  // SOCK_CLOEXEC keeps the socket from being inherited by programs that the test process starts
  // with exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The socket is closed here on failure, so callers only need to check for -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a peer-closed socket an error return instead of a SIGPIPE that would end
    // the test binary. Short sends loop until every byte is out.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A result of 0 or -1 (EINTR included) ends the send as a failure.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RequestText(int port, const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // Host is always the loopback address with the port. Connection: close makes the server end the
  // connection after one answer, which is how Http knows the body is complete.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST always gets Content-Length, 0 when it has no body; other bodiless requests get none.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return request;
}

void ParseHead(const std::string& head, HttpResponse* response) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  // The status is the number after the first space: "HTTP/1.1 403 Forbidden" gives 403, because
  // atoi stops at the next space.
  if (space != std::string::npos) response->status = std::atoi(statusLine.c_str() + space + 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Only leading spaces are trimmed from the value. Names keep their case, and duplicate
      // headers are all kept in order.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      response->headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
}

// Decodes as much of a chunked body as `raw` holds; leaves the rest in it.
// Returns true when the final chunk was seen.
bool DecodeChunks(std::string* raw, std::string* out) {
  for (;;) {
    size_t lineEnd = raw->find("\r\n");
    if (lineEnd == std::string::npos) return false;
    // The size line is hex, so "1a" is 26 bytes; strtoul stops at the first character that is not
    // hex.
    size_t size = std::strtoul(raw->substr(0, lineEnd).c_str(), nullptr, 16);
    // A zero size is the final chunk; any trailer after it is not read.
    if (size == 0) return true;
    // The size line, its CRLF, the data and the data's CRLF must all be present ("5\r\nhello\r\n"
    // needs 10 bytes). Otherwise `raw` is left unchanged until more bytes arrive.
    if (raw->size() < lineEnd + 2 + size + 2) return false;
    out->append(*raw, lineEnd + 2, size);
    raw->erase(0, lineEnd + 2 + size + 2);
  }
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // strcasecmp matches the name in any case, and the first match wins.
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (::strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResponse response;
  int fd = ConnectLoopback(port);
  if (fd < 0) return response;
  if (!SendAll(fd, RequestText(port, method, target, body, headers))) {
    ::close(fd);
    return response;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reading stops when the server closes (read returns 0), on an error, or after 30 s with no
    // data. The response is then parsed from whatever arrived.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = all.find("\r\n\r\n");
  // Without a complete head, the default response with status 0 is returned.
  if (headEnd == std::string::npos) return response;
  ParseHead(all.substr(0, headEnd), &response);
  std::string rest = all.substr(headEnd + 4);
  if (::strcasecmp(response.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    // A chunked body is decoded only as far as it arrived.
    DecodeChunks(&rest, &response.body);
  } else {
    // Otherwise the body is every byte after the head, as received.
    response.body = rest;
  }
  return response;
}

EventStream::EventStream(int port, const std::string& target) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) return;
  if (!SendAll(fd_, RequestText(port, "GET", target, "", {}))) return;
  // The head must arrive within 10 s. On timeout, close or error the constructor returns with
  // status_ still 0, and the destructor closes fd_.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (wait <= 0 || ::poll(&p, 1, wait) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) return;
    raw_.append(buf, static_cast<size_t>(n));
  }
  size_t headEnd = raw_.find("\r\n\r\n");
  head_ = raw_.substr(0, headEnd);
  // Bytes after the head stay in raw_ for DecodeChunks, since the first events may already have
  // arrived with it.
  raw_.erase(0, headEnd + 4);
  HttpResponse parsed;
  ParseHead(head_, &parsed);
  status_ = parsed.status;
  DecodeChunks(&raw_, &data_);
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventStream::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
  // A deadline that has passed still polls once with no wait, so bytes already buffered are taken.
  if (wait < 0) wait = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait) <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof(buf));
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  // Seeing the final chunk marks the stream closed even though the socket is still open.
  if (DecodeChunks(&raw_, &data_)) closed_ = true;
  return true;
}

std::optional<std::string> EventStream::Next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end = data_.find("\n\n");
    if (end != std::string::npos) {
      std::string frame = data_.substr(0, end);
      data_.erase(0, end + 2);
      // Frames end at a blank line, and the "data: " prefix is stripped: "data: {"a":1}" followed
      // by a blank line returns {"a":1}.
      if (frame.starts_with("data: ")) return frame.substr(6);
      return frame;  // not a data frame: returned whole so a test sees it
    }
    // A false from ReadMore ends the wait only once the stream has closed or the deadline has
    // passed; otherwise the loop reads again.
    if (!ReadMore(deadline) && (closed_ || std::chrono::steady_clock::now() >= deadline)) {
      return std::nullopt;
    }
  }
}

bool EventStream::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    // A read that returns data keeps the loop going even after the deadline; it stops on close or
    // on a fruitless read past the deadline.
    if (!ReadMore(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return closed_;
}

}  // namespace linetally::testing
