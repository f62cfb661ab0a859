#include "tests/collector/fake_device.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>

namespace linetally::testing {
namespace {

using boost::asio::ip::tcp;

// How long the serving thread sleeps when nothing is there to accept or
// read; it checks for stop between naps.
constexpr std::chrono::milliseconds kNap{2};

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

// The listening socket and its I/O context. Accepts and reads do not block,
// so the serving thread notices the destructor's stop request.
struct FakeDevice::Sockets {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct FakeDevice::Connection {
  tcp::socket socket;
};

FakeDevice::FakeDevice(AnswerFunc answer)
    : answer_(std::move(answer)), sockets_(std::make_unique<Sockets>()) {
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  sockets_->acceptor.open(loopback.protocol(), ec);
  if (!ec) sockets_->acceptor.bind(loopback, ec);
  if (!ec) sockets_->acceptor.listen(16, ec);
  if (!ec) sockets_->acceptor.non_blocking(true, ec);
  // Any failure to open, bind, listen or switch to non-blocking aborts the process, rather than
  // leaving a device with no port.
  if (ec) std::abort();
  // Binding to port 0 lets the system choose a free port; the chosen port is read back here.
  port_ = sockets_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
}

void FakeDevice::serve() {
  while (!stop_.load()) {
    // Each pass makes a fresh socket; a failed accept, including would-block when no client waits,
    // naps and tries again.
    Connection connection{tcp::socket(sockets_->io)};
    boost::system::error_code ec;
    sockets_->acceptor.accept(connection.socket, ec);
    if (ec) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    connections_.fetch_add(1);
    serveConnection(connection);  // one device, one connection at a time
  }
}

void FakeDevice::serveConnection(Connection& connection) {
  tcp::socket& socket = connection.socket;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  std::string pending;
  char buf[1024];
  while (!stop_.load()) {
    const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (wouldBlock(ec)) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    // Any other error, or a zero-byte read when the peer closes, ends this connection and goes
    // back to accepting.
    if (ec || n == 0) return;
    pending.append(buf, n);
    for (;;) {
      size_t stx = pending.find('\x02');
      // Searching for ETX only from STX on skips any stray ETX before it, and bytes before STX are
      // dropped. For example, "x\x03\x02ab\x03\x02c" yields "ab" and keeps "\x02c" for a later
      // read.
      size_t etx = pending.find('\x03', stx == std::string::npos ? 0 : stx);
      if (stx == std::string::npos || etx == std::string::npos) break;
      std::string command = pending.substr(stx + 1, etx - stx - 1);
      pending.erase(0, etx + 1);
      commands_.fetch_add(1);
      std::optional<std::string> payload = answer_(command);
      if (!payload) return;
      std::string frame = "\x02" + *payload + "\x03";
      // The answer goes out whole: writes block.
      socket.non_blocking(false, ec);
      if (!ec) boost::asio::write(socket, boost::asio::buffer(frame), ec);
      if (!ec) socket.non_blocking(true, ec);
      if (ec) return;
    }
  }
}

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The separator goes only between fields, so {"a","b"} gives "a\x1fb" and an empty list gives
    // "".
    if (i > 0) out += '\x1f';
    out += fields[i];
  }
  return out;
}

std::string IQ4GeneralPayload() {
  // Unset fields stay empty, so the payload still has all 36 fields.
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

FakeDevice::AnswerFunc IQ4Answers() {
  return [](const std::string& command) -> std::optional<std::string> {
    if (command == "10C") return IQ4GeneralPayload();
    if (command == "105") return IQ4ContaminantsPayload();
    return std::nullopt;
  };
}

}  // namespace linetally::testing
