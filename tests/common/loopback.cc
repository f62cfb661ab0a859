/*
 * Wraps Boost.Asio sockets in blocking calls with deadlines for tests. Each LoopbackConnection and
 * LoopbackListener owns a private io_context; a blocking wait starts one asynchronous operation,
 * runs that context until the deadline, and on time-out cancels the operation and runs the context
 * again, so the handler's stack captures are never used after the call returns. A listener hands
 * an accepted socket to a connection through the connection's private constructor, marking it
 * connected. PickFreePort binds a throwaway acceptor only long enough to learn a port number.
 */
#include "tests/common/loopback.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace linetally::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One io_context per connection, so a wait runs only this socket's handlers.
struct LoopbackConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  // Set only by a successful connect or accept; every other method checks it first.
  bool connected = false;
  // The peer's close is remembered: a socket that has reported its end does
  // not report it again to a later asynchronous read.
  bool peer_closed = false;
};

LoopbackConnection::LoopbackConnection(int port, int source_host)
    : impl_(std::make_unique<Impl>()) {
  error_code ec;
  if (source_host != 1) {
    // Another loopback address, for a server that tells clients apart by it.
    impl_->socket.open(tcp::v4(), ec);
    if (!ec) {
      const asio::ip::address_v4 source((127u << 24) | (static_cast<unsigned>(source_host) & 0xff));
      impl_->socket.bind(tcp::endpoint(source, 0), ec);
    }
    // A failed open or bind leaves connected false, and no connect is tried.
    if (ec) return;
  }
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                        ec);
  impl_->connected = !ec;
}

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackConnection::~LoopbackConnection() { Close(); }

bool LoopbackConnection::connected() const { return impl_->connected; }

bool LoopbackConnection::SendAll(std::string_view bytes) {
  if (!impl_->connected) return false;
  error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void LoopbackConnection::ShutdownSend() {
  if (!impl_->connected) return;
  error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

LoopbackConnection::Received LoopbackConnection::ReceiveSome(
    std::chrono::steady_clock::time_point deadline, std::string* out) {
  if (!impl_->connected) return Received::kError;
  if (impl_->peer_closed) return Received::kClosed;
  char buf[65536];
  bool finished = false;
  error_code result;
  size_t got = 0;
  impl_->socket.async_read_some(asio::buffer(buf), [&](const error_code& ec, size_t n) {
    finished = true;
    result = ec;
    got = n;
  });
  // The context stopped when its last run ran out of work, so it must be restarted before it can
  // run again.
  impl_->io.restart();
  impl_->io.run_until(deadline);
  if (!finished) {
    // Out of time: cancel, and let the read's handler run before `buf` goes.
    error_code ignored;
    impl_->socket.cancel(ignored);
    impl_->io.restart();
    // After cancel the read completes with operation_aborted, or with data that arrived just
    // before; run() returns once that handler has run.
    impl_->io.run();
  }
  // Data is checked before the error code, so bytes that came in just before a cancel are still
  // returned.
  if (got > 0) {
    out->append(buf, got);
    return Received::kData;
  }
  // operation_aborted comes only from the cancel above, that is, the deadline passed.
  if (result == asio::error::operation_aborted) return Received::kTimeout;
  if (result == asio::error::eof || result == asio::error::connection_reset) {
    impl_->peer_closed = true;
    return Received::kClosed;
  }
  // No error and no bytes counts as a time-out.
  return result ? Received::kError : Received::kTimeout;
}

void LoopbackConnection::Close() {
  // Close also runs from the destructor; after the first call connected is false, so later calls
  // do nothing.
  if (!impl_ || !impl_->connected) return;
  error_code ignored;
  impl_->socket.close(ignored);
  impl_->connected = false;
}

struct LoopbackListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
};

LoopbackListener::LoopbackListener(Bind bind) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(bind == Bind::kLoopback ? asio::ip::address_v4::loopback()
                                                       : asio::ip::address_v4::any(),
                               0);
  error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  // Connections wait in this backlog until Accept takes one.
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = impl_->acceptor.local_endpoint(ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on a free port: %s\n", ec.message().c_str());
    // Closing makes listening() false, and port() stays 0.
    Close();
    return;
  }
  impl_->port = bound.port();
}

LoopbackListener::~LoopbackListener() { Close(); }

bool LoopbackListener::listening() const { return impl_->acceptor.is_open(); }

int LoopbackListener::port() const { return impl_->port; }

std::unique_ptr<LoopbackConnection> LoopbackListener::Accept(
    std::chrono::steady_clock::time_point deadline) {
  if (!listening()) return nullptr;
  // The accepted socket lives in a fresh Impl whose own io_context serves the connection's later
  // reads and writes.
  auto connection = std::make_unique<LoopbackConnection::Impl>();
  bool finished = false;
  error_code result;
  impl_->acceptor.async_accept(connection->socket, [&](const error_code& ec) {
    finished = true;
    result = ec;
  });
  impl_->io.restart();
  impl_->io.run_until(deadline);
  if (!finished) {
    // Out of time: cancel, and let the handler run before its captures go.
    error_code ignored;
    impl_->acceptor.cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
  }
  // A time-out (operation_aborted) or any other error yields nullptr.
  if (result || !connection->socket.is_open()) return nullptr;
  connection->connected = true;
  // The adopting constructor is private, so make_unique cannot reach it; the friend declaration
  // lets this class call it.
  return std::unique_ptr<LoopbackConnection>(new LoopbackConnection(std::move(connection)));
}

void LoopbackListener::Close() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

// Binds without listening and reads the chosen port; the acceptor closes on return, so another
// program may take the port before the caller uses it. Failure aborts the test program.
int PickFreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  error_code ec;
  tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol(), ec);
  if (!ec) acceptor.bind(any_port, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) {
    std::fprintf(stderr, "cannot pick a free port on 127.0.0.1: %s\n", ec.message().c_str());
    std::abort();
  }
  return bound.port();
}

}  // namespace linetally::testing
