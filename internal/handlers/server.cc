/*
 * Runs the HTTP listener. Listen opens a socket on every interface and two eventfds, Start
 * launches the accept thread, and each accepted socket is served on a detached thread of its own.
 * Live connections sit in connections_, keyed by an increasing id and guarded by mu_; a serving
 * thread erases its entry and notifies connections_done_ when it ends. Shutdown has two stages:
 * writing begin_shutdown_fd_ stops accepting, then writing force_close_fd_ and calling ForceClose
 * cuts off connections still open. Both descriptors are handed to every Connection, and the
 * destructor runs both stages and waits for the map to empty.
 */
#include "internal/handlers/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "internal/base/log.h"
#include "internal/handlers/connection.h"

namespace linetally::handlers {

namespace {

// Adds one to the eventfd counter, which leaves it readable for every thread polling it. The
// write's result is ignored, and since the descriptor is nonblocking the call never waits.
void Signal(int event_fd) {
  uint64_t one = 1;
  (void)!::write(event_fd, &one, sizeof(one));
}

// IPv4 clients reach the dual-stack listener as IPv4-mapped IPv6 addresses; those are shown in
// dotted IPv4 form from the last 4 bytes of the address. Other IPv6 hosts are put in brackets so
// that the port stays separable.
std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// A listening socket on `port` of every interface: IPv6 accepting IPv4 too
// where the system has IPv6, else IPv4 alone.
Result<int> ListenSocket(int64_t port) {
  // Used only in error texts, in the ":port" form of the other messages.
  std::string address = ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return Fail(Error("listen tcp: address " + std::to_string(port) + ": invalid port",
                      std::make_error_code(std::errc::invalid_argument)));
  }
  // A system without IPv6 fails here, and the IPv4 socket below is used instead.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("listen tcp " + address + ": socket", "", errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc;
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    std::error_code code(err, std::generic_category());
    return Fail(Error("listen tcp " + address + ": bind: " + ErrorCodeText(code), code));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    std::error_code code(err, std::generic_category());
    return Fail(Error("listen tcp " + address + ": listen: " + ErrorCodeText(code), code));
  }
  return fd;
}

// A failure to start a thread, worded like the other system errors.
Error ThreadError(const std::system_error& e) {
  return Error("start thread: " + ErrorCodeText(e.code()), e.code());
}

// Reads the port back from the socket, so a request for port 0 reports the port the kernel chose;
// 0 when getsockname fails.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(int64_t port, Router* router, ServerLimits limits) {
  Result<int> fd = ListenSocket(port);
  if (!fd) return Fail(fd.error());
  int begin_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The second eventfd is not tried when the first failed, so errno below still holds the first
  // failure.
  int force_fd = begin_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (force_fd < 0) {
    Error err = SystemError("eventfd", "", errno);
    if (begin_fd >= 0) ::close(begin_fd);
    ::close(*fd);
    return Fail(err);
  }
  return std::unique_ptr<Server>(new Server(*fd, BoundPort(*fd), router, limits, begin_fd, force_fd));
}

Server::Server(int listen_fd, int port, Router* router, ServerLimits limits, int begin_shutdown_fd,
               int force_close_fd)
    : listen_fd_(listen_fd),
      port_(port),
      router_(router),
      limits_(limits),
      begin_shutdown_fd_(begin_shutdown_fd),
      force_close_fd_(force_close_fd) {}

// Order matters: connections are told to stop and force-closed before waiting. The wait must
// finish before the members go, because each serving thread still uses `this` to erase its entry.
Server::~Server() {
  BeginShutdown();
  Signal(force_close_fd_);
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto& [id, connection] : connections_) connection->ForceClose();
    connections_done_.wait(lock, [this] { return connections_.empty(); });
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // The listener may already be closed by AcceptLoop or by Start's failure path; the flag keeps it
  // from being closed twice.
  if (!listener_closed_) ::close(listen_fd_);
  ::close(begin_shutdown_fd_);
  ::close(force_close_fd_);
}

void Server::Start() {
  log::Info("HTTP server starting", {{"addr", ":" + std::to_string(port_)}});
  try {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    // No thread to serve with: refuse connections instead of leaving them
    // waiting in the listen queue.
    log::Error("HTTP server error", {{"error", ThreadError(e)}});
    std::lock_guard<std::mutex> lock(mu_);
    ::close(listen_fd_);
    listener_closed_ = true;
  }
}

void Server::AcceptLoop() {
  // The listener closes as soon as shutdown begins, so that new connections
  // are refused rather than left waiting.
  struct CloseListener {
    Server* server;
    // Runs on every return from AcceptLoop, error exits included.
    ~CloseListener() {
      std::lock_guard<std::mutex> lock(server->mu_);
      ::close(server->listen_fd_);
      server->listener_closed_ = true;
    }
  } close_listener{this};
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {begin_shutdown_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error("HTTP server error", {{"error", SystemError("accept tcp", ":" + std::to_string(port_), errno)}});
      return;
    }
    // Checked before accepting, so shutdown wins even while a client is waiting in the queue.
    if (fds[1].revents != 0) return;  // orderly close
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // These leave the listener usable; ECONNABORTED and EPROTO concern only the one client that
      // went away.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and try again.
        ::poll(nullptr, 0, 50);
        continue;
      }
      log::Error("HTTP server error", {{"error", SystemError("accept tcp", ":" + std::to_string(port_), err)}});
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Built before taking mu_ so that the lock is held only for the bookkeeping.
    auto connection = std::make_shared<Connection>(fd, PeerText(addr), begin_shutdown_fd_, force_close_fd_);
    auto accepted = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown began during accept: the new connection is dropped with its shared_ptr, and the
    // loop ends.
    if (shutting_down_) return;
    uint64_t id = next_connection_id_++;
    connections_.emplace(id, connection);
    try {
      std::thread([this, id, connection = std::move(connection), accepted]() mutable {
        connection->Serve(*router_, limits_, accepted);
        // Drops the thread's reference before locking. The entry's own reference goes with the
        // erase, under mu_.
        connection.reset();
        std::lock_guard<std::mutex> done_lock(mu_);
        connections_.erase(id);
        connections_done_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads for now: this client is turned away (its socket
      // closes with the connection), the server goes on accepting.
      connections_.erase(id);
      log::Warn("HTTP server cannot serve connection", {{"error", ThreadError(e)}});
    }
  }
}

size_t Server::ActiveConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

void Server::BeginShutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_) return;
  shutting_down_ = true;
  Signal(begin_shutdown_fd_);
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  BeginShutdown();
  // After the join no new entry can appear, so an empty map means every connection has ended.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  if (connections_done_.wait_until(lock, deadline, [this] { return connections_.empty(); })) {
    return Ok();
  }
  // Remaining connections are forced closed but not awaited here; the destructor waits for them.
  Signal(force_close_fd_);
  for (auto& [id, connection] : connections_) connection->ForceClose();
  return Fail(DeadlineExceeded());
}

}  // namespace linetally::handlers
