/*
 * Serves scripted replies over loopback TCP for tests, with helpers that build frames and payloads
 * and give addresses that refuse or never accept. The constructor binds a non-blocking acceptor
 * and starts one thread in serve(), which accepts a connection and runs serveConnection() on it
 * until it ends, so connections are served one after another. serveConnection() buffers bytes,
 * cuts out STX...ETX frames and writes the pieces scripted for each command. mu_ guards the
 * script, the received bytes and the reply count, replies_cv_ wakes the Wait methods, and stop_
 * ends the loops between 2 ms naps.
 */
#include "tests/lomadata/fake_device.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <stdexcept>

namespace lomadata_test {

namespace {

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;

// Two's complement of the byte sum modulo 256, with 0 replaced by 1: bytes 0xFF, 0x01 sum to 256,
// so (256 - 0) % 256 = 0, which is returned as 1. Bytes are read as unsigned, so 0x80 adds 128
// rather than -128.
uint8_t checksumOf(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  uint8_t value = static_cast<uint8_t>((256 - (sum % 256)) % 256);
  return value == 0 ? 1 : value;
}

using boost::asio::ip::tcp;

// How long the serving thread sleeps when nothing is there to accept or
// read; it checks for stop between naps.
constexpr std::chrono::milliseconds kNap{2};

const tcp::endpoint kLoopback(boost::asio::ip::address_v4::loopback(), 0);

}  // namespace

// The listening socket and its I/O context. Both are non-blocking, so the
// serving thread can notice a stop request between tries.
struct FakeDevice::Sockets {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct FakeDevice::Connection {
  tcp::socket socket;
};

// The checksum covers the payload only, never STX or ETX: Frame("A", true) is 02 41 03 BF, since
// 0x41 is 65 and 256 - 65 = 191.
std::string Frame(const std::string& payload, bool checksum) {
  std::string frame;
  frame.push_back(kSTX);
  frame += payload;
  frame.push_back(kETX);
  if (checksum) frame.push_back(static_cast<char>(checksumOf(payload)));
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
  // A port the system just handed out and nobody listens on any more.
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, kLoopback);
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return "127.0.0.1:" + std::to_string(port);
}

struct IdleListener::Sockets {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io};
};

// Each step runs only if the previous one succeeded, so the first failure is the one thrown. The
// acceptor is never made non-blocking and never accepts, so dials only queue.
IdleListener::IdleListener() : sockets_(std::make_unique<Sockets>()) {
  boost::system::error_code ec;
  sockets_->acceptor.open(kLoopback.protocol(), ec);
  if (!ec) sockets_->acceptor.bind(kLoopback, ec);
  if (!ec) sockets_->acceptor.listen(0, ec);
  if (ec) throw std::runtime_error("listen: " + ec.message());
  address_ = "127.0.0.1:" + std::to_string(sockets_->acceptor.local_endpoint().port());
}

// Defaulted here, where Sockets is complete, because unique_ptr needs the full type to delete it.
IdleListener::~IdleListener() = default;

FakeDevice::FakeDevice(bool checksum) : checksum_(checksum), sockets_(std::make_unique<Sockets>()) {
  boost::system::error_code ec;
  sockets_->acceptor.open(kLoopback.protocol(), ec);
  if (!ec) sockets_->acceptor.bind(kLoopback, ec);
  if (!ec) sockets_->acceptor.listen(8, ec);
  if (!ec) sockets_->acceptor.non_blocking(true, ec);
  if (ec) throw std::runtime_error("listen: " + ec.message());
  address_ = "127.0.0.1:" + std::to_string(sockets_->acceptor.local_endpoint().port());
  // Started last, once the acceptor and address_ are ready. The thread uses this until the
  // destructor joins it.
  thread_ = std::thread([this] { serve(); });
}

// join() waits for the thread to notice stop_. That is normally within one nap, but takes longer
// while a pause_before sleep or a blocking write is in progress.
FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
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
  // replies_cv_ is notified after every read and every finished reply, so the predicate is
  // rechecked then. A false result means the limit ran out first.
  return replies_cv_.wait_for(lock, limit, [&] { return replies_sent_ >= n; });
}

bool FakeDevice::WaitForReceived(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return replies_cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

void FakeDevice::serve() {
  while (!stopping()) {
    Connection connection{tcp::socket(sockets_->io)};
    boost::system::error_code ec;
    sockets_->acceptor.accept(connection.socket, ec);
    if (ec) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    ++connections_;
    // Runs on this thread, so further dials wait in the backlog of 8 until this connection ends.
    // The socket closes when connection goes out of scope.
    serveConnection(connection);
  }
}

void FakeDevice::serveConnection(Connection& connection) {
  tcp::socket& socket = connection.socket;
  boost::system::error_code ec;
  // Reads do not block (so that a stop is noticed); writes do.
  socket.non_blocking(true, ec);
  if (ec) return;
  std::string pending;  // bytes not yet part of a complete command frame
  while (!stopping()) {
    char buf[4096];
    const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    if (ec || n == 0) return;  // the client closed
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
      // This is one past ETX, plus one for the checksum byte, which is skipped but never checked.
      // With checksum on, "\x02AB\x03" gives stx 0 and etx 3, so frame_end is 5; that exceeds the
      // 4 bytes held, so the loop waits for more input.
      size_t frame_end = etx == std::string::npos ? etx : etx + 1 + (checksum_ ? 1 : 0);
      if (etx == std::string::npos || frame_end > pending.size()) break;
      std::string command = pending.substr(stx + 1, etx - stx - 1);
      pending.erase(0, frame_end);

      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = script_.find(command);
        // For an unscripted command nothing is written and replies_sent_ is unchanged. A scripted
        // Reply with no pieces still counts.
        if (it == script_.end()) continue;  // silent
        reply = it->second;
      }
      for (const Piece& piece : reply.pieces) {
        if (piece.pause_before.count() > 0) std::this_thread::sleep_for(piece.pause_before);
        if (stopping()) return;
        // The socket blocks only for the write, so boost::asio::write sends every byte, and then
        // returns to non-blocking for reads. Any failure ends the connection.
        socket.non_blocking(false, ec);
        boost::asio::write(socket, boost::asio::buffer(piece.bytes), ec);
        if (ec) return;
        socket.non_blocking(true, ec);
        if (ec) return;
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
