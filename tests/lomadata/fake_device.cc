#include "tests/lomadata/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace lomadata_test {

namespace {

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;

uint8_t Checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  uint8_t value = static_cast<uint8_t>((256 - (sum % 256)) % 256);
  return value == 0 ? 1 : value;
}

int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to `ms` for `fd` to become readable.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

std::string Frame(const std::string& payload, bool checksum) {
  std::string frame;
  frame.push_back(kSTX);
  frame += payload;
  frame.push_back(kETX);
  if (checksum) frame.push_back(static_cast<char>(Checksum(payload)));
  return frame;
}

std::string Payload(const std::string& prefix, const std::vector<std::string>& fields) {
  std::string payload = prefix;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) payload.push_back(0x1F);
    payload += fields[i];
  }
  return payload;
}

std::string RefusingAddress() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

FakeDevice::FakeDevice(bool checksum) : checksum_(checksum) {
  uint16_t port = 0;
  listen_fd_ = ListenLoopback(&port);
  if (listen(listen_fd_, 8) != 0) throw std::runtime_error("listen");
  address_ = "127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void FakeDevice::On(const std::string& command, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[command] = std::move(reply);
}

std::string FakeDevice::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool FakeDevice::WaitForReplies(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return replies_cv_.wait_for(lock, limit, [&] { return replies_sent_ >= n; });
}

bool FakeDevice::WaitForReceived(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return replies_cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

void FakeDevice::Serve() {
  while (!Stopping()) {
    if (!Readable(listen_fd_, 10)) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    ServeConnection(fd);
    close(fd);
  }
}

void FakeDevice::ServeConnection(int fd) {
  std::string pending;  // bytes not yet part of a complete command frame
  while (!Stopping()) {
    if (!Readable(fd, 10)) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;  // the client closed
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    replies_cv_.notify_all();
    pending.append(buf, static_cast<size_t>(n));

    // Answer every complete command frame in `pending`.
    while (true) {
      size_t stx = pending.find(kSTX);
      if (stx == std::string::npos) {
        pending.clear();  // ACK bytes and other noise
        break;
      }
      size_t etx = pending.find(kETX, stx);
      size_t frame_end = etx == std::string::npos ? etx : etx + 1 + (checksum_ ? 1 : 0);
      if (etx == std::string::npos || frame_end > pending.size()) break;
      std::string command = pending.substr(stx + 1, etx - stx - 1);
      pending.erase(0, frame_end);

      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = script_.find(command);
        if (it == script_.end()) continue;  // silent
        reply = it->second;
      }
      for (const Piece& piece : reply.pieces) {
        if (piece.pause_before.count() > 0) std::this_thread::sleep_for(piece.pause_before);
        if (Stopping()) return;
        if (send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++replies_sent_;
      }
      replies_cv_.notify_all();
      if (reply.close_after) return;
    }
  }
}

}  // namespace lomadata_test
