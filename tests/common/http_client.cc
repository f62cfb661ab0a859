/*
 * Implements the test HTTP client over LoopbackConnection. Every read goes through fill, which
 * appends whatever arrives before an absolute deadline to pending_. ReadHead, readChunkBefore and
 * ReadResponse then cut framed pieces off the front of that buffer, so bytes past one response
 * stay for the next read. Each public read turns its timeout into one deadline at entry, and
 * nested steps share what remains through timeLeft. EventStream adds chunk decoding and "\n\n"
 * frame splitting over a TestClient whose head it has already read.
 */
#include "tests/common/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/common/loopback.h"

namespace linetally::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0 rather than a negative count.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
  return std::chrono::milliseconds(millisecondsLeft(deadline));
}

// Cuts what comes before the first `separator` off the front of `buffer`
// and returns it (the separator is dropped); nothing while `buffer` holds
// no separator.
std::optional<std::string> takeBefore(std::string& buffer, std::string_view separator) {
  size_t end = buffer.find(separator);
  if (end == std::string::npos) return std::nullopt;
  std::string taken = buffer.substr(0, end);
  buffer.erase(0, end + separator.size());
  return taken;
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n..." (without the blank line).
std::optional<HttpResponse> parseHead(std::string head) {
  HttpResponse response;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The shortest accepted status line is 12 characters, as in "HTTP/1.1 200". atoi reads the code
  // from offset 9, just past "HTTP/1.1 ", giving 200.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/")) return std::nullopt;
  response.status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Leading spaces of the value are dropped. A line without a colon is ignored, and "Name:"
      // alone gives an empty value.
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      response.headers.emplace_back(line.substr(0, colon),
                                    value_start == std::string::npos ? "" : line.substr(value_start));
    }
    pos = next + 2;
  }
  response.head = std::move(head);
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // std::equal over both ranges also compares lengths, so a name never matches a mere prefix;
    // the first matching header wins.
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

TestClient::TestClient(int port, int source_host)
    : conn_(std::make_unique<LoopbackConnection>(port, source_host)) {}

TestClient::~TestClient() { Close(); }

bool TestClient::connected() const { return conn_->connected(); }

void TestClient::Close() { conn_->Close(); }

bool TestClient::Send(std::string_view raw) { return conn_->SendAll(raw); }

bool TestClient::fill(Clock::time_point deadline) {
  // Once eof_ is set, no receive is tried again, so every later read goes straight to its failure
  // path.
  if (eof_ || !conn_->connected()) return false;
  switch (conn_->ReceiveSome(deadline, &pending_)) {
    case LoopbackConnection::Received::kData:
      return true;
    case LoopbackConnection::Received::kTimeout:
      return false;
    case LoopbackConnection::Received::kClosed:
    case LoopbackConnection::Received::kError:
      eof_ = true;
      return false;
  }
  return false;
}

std::optional<HttpResponse> TestClient::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The head ends at the first blank line. Body bytes already read stay in pending_.
    if (std::optional<std::string> head = takeBefore(pending_, "\r\n\r\n"))
      return parseHead(std::move(*head));
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> TestClient::readChunkBefore(Clock::time_point deadline) {
  size_t line_end;
  while ((line_end = pending_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  char* size_end = nullptr;
  // The size is hexadecimal, and strtoull stops at the first non-hex character. For
  // "5\r\nhello\r\n", line_end is 1, so the chunk needs 1 + 2 + 5 + 2 = 10 bytes before it is
  // taken. "0\r\n\r\n" yields the empty last chunk.
  size_t size = std::strtoull(pending_.c_str(), &size_end, 16);
  if (size_end == pending_.c_str()) return std::nullopt;  // no size at all
  while (pending_.size() < line_end + 2 + size + 2) {
    if (!fill(deadline)) return std::nullopt;
  }
  // The two bytes after the data must be CRLF; otherwise the framing is reported as broken.
  if (pending_.compare(line_end + 2 + size, 2, "\r\n") != 0) return std::nullopt;
  std::string data = pending_.substr(line_end + 2, size);
  pending_.erase(0, line_end + 2 + size + 2);
  return data;
}

std::optional<std::string> TestClient::ReadChunk(std::chrono::milliseconds timeout) {
  return readChunkBefore(Clock::now() + timeout);
}

std::optional<HttpResponse> TestClient::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<HttpResponse> response = ReadHead(timeout);
  while (response && response->status == 100) response = ReadHead(timeLeft(deadline));
  if (!response || head) return response;
  if (auto length = response->Header("Content-Length")) {
    // The body is exactly Content-Length bytes; anything after it stays in pending_.
    size_t want = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < want) {
      if (!fill(deadline)) return std::nullopt;
    }
    response->body = pending_.substr(0, want);
    pending_.erase(0, want);
    return response;
  }
  if (auto te = response->Header("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      std::optional<std::string> chunk = readChunkBefore(deadline);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return response;
      response->body += *chunk;
    }
  }
  // With neither length nor chunking, the body runs to the server's close, and a timeout before
  // that close fails the whole read.
  bool closed = false;
  response->body = ReadToClose(timeLeft(deadline), &closed);
  if (!closed) return std::nullopt;
  return response;
}

std::string TestClient::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.find(needle) == std::string::npos) {
    if (!fill(deadline)) break;
  }
  return pending_;
}

std::string TestClient::ReadToClose(std::chrono::milliseconds timeout, bool* closed) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  if (closed != nullptr) *closed = eof_;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target, const HttpHeaders& headers,
                   std::string_view body) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  TestClient client(port);
  // A failed connection returns a default response, whose status 0 marks the failure.
  if (!client.connected()) return {};
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // POST always carries a Content-Length, 0 for an empty body; other methods carry one only when
  // they have a body.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!client.Send(request)) return {};
  std::optional<HttpResponse> response = client.ReadResponse(method == "HEAD", timeLeft(deadline));
  if (!response) return {};
  // Bytes after the framed response are appended to the body; with Connection: close, this read
  // also waits for the server's close.
  response->body += client.ReadToClose(timeLeft(deadline));
  return std::move(*response);
}

EventStream::EventStream(int port, const std::string& target, int source_host)
    : client_(port, source_host) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  // On a failed send or head, status_ stays 0, and readMore then refuses to read.
  if (!client_.Send(request)) return;
  std::optional<HttpResponse> response = client_.ReadHead(std::chrono::seconds(10));
  if (!response) return;
  status_ = response->status;
  head_ = std::move(response->head);
}

bool EventStream::readMore(Clock::time_point deadline) {
  if (ended_ || status_ == 0) return false;
  std::optional<std::string> chunk = client_.ReadChunk(timeLeft(deadline));
  if (!chunk) {
    // A missing chunk ends the stream only when the connection has closed; a plain timeout leaves
    // it open for the next call.
    ended_ = client_.closed();
    return false;
  }
  if (chunk->empty()) {
    ended_ = true;
    return false;
  }
  data_ += *chunk;
  return true;
}

std::optional<std::string> EventStream::Next(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (std::optional<std::string> frame = takeBefore(data_, "\n\n")) {
      // A frame "data: 42\n\n" gives "42", with the 6-character prefix dropped.
      if (frame->starts_with("data: ")) return frame->substr(6);
      return frame;  // not a data frame: returned whole so that a test sees it
    }
    if (!readMore(deadline)) return std::nullopt;
  }
}

bool EventStream::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (readMore(deadline)) {
  }
  return ended_;
}

}  // namespace linetally::testing
