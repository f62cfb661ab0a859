/*
 * Drives a loopback TCP connection to the simulator for tests. Every receive appends to buffer_,
 * and each read method hands out a prefix of buffer_ while leaving the rest for the next call, so
 * frame reads, byte reads and quiet or close checks can be mixed on one connection. The free
 * functions build the checksum byte and split an answer payload into fields without using the
 * client.
 */
#include "tests/lomasim/sim_client.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/common/loopback.h"

namespace linetally::lomasim::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Received = linetally::testing::LoopbackConnection::Received;

}  // namespace

// A failed connect only records a test failure. The object is still built, and later calls go to
// the same unconnected conn_.
SimClient::SimClient(uint16_t port) : conn_(std::make_unique<linetally::testing::LoopbackConnection>(port)) {
  if (!conn_->connected()) ADD_FAILURE() << "connect to port " << port << " failed";
}

SimClient::~SimClient() = default;

bool SimClient::connected() const { return conn_->connected(); }

void SimClient::Send(std::string_view bytes) {
  if (!conn_->SendAll(bytes)) ADD_FAILURE() << "send failed";
}

void SimClient::SendCommand(std::string_view command, bool checksum) {
  std::string frame = "\x02" + std::string(command) + "\x03";
  // The checksum covers the command bytes only, not STX or ETX.
  if (checksum) frame.push_back(static_cast<char>(ProtocolChecksum(command)));
  Send(frame);
}

bool SimClient::receiveSome(Clock::time_point deadline, int* reads) {
  // Only kData counts as progress; a time-out, a close and an error all end the caller's wait the
  // same way.
  if (conn_->ReceiveSome(deadline, &buffer_) != Received::kData) return false;
  if (reads) ++*reads;
  return true;
}

std::string SimClient::ReadFrame(bool checksum, std::chrono::milliseconds limit, int* reads) {
  if (reads) *reads = 0;
  auto deadline = Clock::now() + limit;
  while (true) {
    size_t stx = buffer_.find('\x02');
    size_t etx = stx == std::string::npos ? std::string::npos : buffer_.find('\x03', stx);
    // The frame ends one past ETX, plus one byte for the checksum. For buffer "x\x02AB\x03Z", etx
    // is 4, so end is 5, or 6 with a checksum; any bytes before STX go out with the frame.
    size_t end = etx == std::string::npos ? std::string::npos : etx + 1 + (checksum ? 1 : 0);
    if (end != std::string::npos && buffer_.size() >= end) {
      std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end);
      return frame;
    }
    // On time-out or close, the partial data is handed out and the buffer emptied, so nothing from
    // it stays for the next call.
    if (!receiveSome(deadline, reads)) return std::exchange(buffer_, std::string());
  }
}

std::string SimClient::ReadBytes(size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Stops once n bytes are buffered or a receive fails, so the result can be shorter than n.
  while (buffer_.size() < n && receiveSome(deadline, nullptr)) {
  }
  std::string got = buffer_.substr(0, n);
  buffer_.erase(0, got.size());
  return got;
}

bool SimClient::QuietFor(std::chrono::milliseconds wait) {
  // Unread buffered bytes already count as not quiet.
  if (!buffer_.empty()) return false;
  // What arrives meanwhile stays in buffer_ for the next read.
  return conn_->ReceiveSome(Clock::now() + wait, &buffer_) == Received::kTimeout;
}

bool SimClient::ClosedByPeer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    // Data that arrives before the close is kept in buffer_ for later reads.
    switch (conn_->ReceiveSome(deadline, &buffer_)) {
      case Received::kData:
        continue;
      case Received::kClosed:
        return true;
      case Received::kTimeout:
      case Received::kError:
        return false;
    }
  }
}

uint8_t ProtocolChecksum(std::string_view bytes) {
  int sum = 0;
  for (char c : bytes) sum = (sum + static_cast<uint8_t>(c)) % 256;
  int checksum = (256 - sum) % 256;
  // The byte is the two's-complement negation of the byte sum, with 0 replaced by 1. For "AB":
  // 65+66=131, so the checksum is 125.
  return static_cast<uint8_t>(checksum == 0 ? 1 : checksum);
}

std::string Payload(std::string_view frame) {
  size_t stx = frame.find('\x02');
  if (stx == std::string_view::npos) return "";
  size_t etx = frame.find('\x03', stx);
  if (etx == std::string_view::npos) return "";
  return std::string(frame.substr(stx + 1, etx - stx - 1));
}

std::vector<std::string> AnswerFields(std::string_view payload, std::string_view prefix) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t sep = payload.find('\x1f', start);
    fields.emplace_back(payload.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // fields always holds at least one entry, even for an empty payload. For payload "OK\x1fA" with
  // prefix "OK", the result is {"A"}; for "OKx\x1fA", it is {"x","A"}.
  if (fields[0].starts_with(prefix)) {
    fields[0].erase(0, prefix.size());
    if (fields[0].empty()) fields.erase(fields.begin());
  } else {
    ADD_FAILURE() << "answer does not start with " << prefix << ": " << fields[0];
  }
  return fields;
}

}  // namespace linetally::lomasim::testing
