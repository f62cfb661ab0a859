#include "tests/collector/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace linetally::testing {
namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  if (::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

FakeDevice::FakeDevice(AnswerFunc answer) : answer_(std::move(answer)) {
  listen_fd_ = ListenLoopback(&port_);
  if (::pipe(wake_fds_) != 0) std::abort();
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  char byte = 1;
  (void)::write(wake_fds_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void FakeDevice::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    ServeConnection(fd);  // one device, one connection at a time
    ::close(fd);
  }
}

void FakeDevice::ServeConnection(int fd) {
  std::string pending;
  char buf[1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t stx = pending.find('\x02');
      size_t etx = pending.find('\x03', stx == std::string::npos ? 0 : stx);
      if (stx == std::string::npos || etx == std::string::npos) break;
      std::string command = pending.substr(stx + 1, etx - stx - 1);
      pending.erase(0, etx + 1);
      commands_.fetch_add(1);
      std::optional<std::string> payload = answer_(command);
      if (!payload) return;
      std::string frame = "\x02" + *payload + "\x03";
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        return;
      }
    }
  }
}

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\x1f';
    out += fields[i];
  }
  return out;
}

std::string IQ4GeneralPayload() {
  std::vector<std::string> fields(36);
  fields[0] = "30CIQ4";  // response prefix glued to the first value
  fields[1] = "M-17";
  fields[2] = "RUN";
  fields[3] = "24/06/2026 20:57:20";
  fields[6] = "1.6";
  fields[15] = "Biscuits & <Co>";
  fields[30] = "1204";
  fields[31] = "3";
  return JoinFields(fields);
}

std::string IQ4ContaminantsPayload() { return JoinFields({"305", "2", "1", "0"}); }

}  // namespace linetally::testing
