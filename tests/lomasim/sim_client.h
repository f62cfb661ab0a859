// Test helpers for talking to lomasim: SimClient is a raw TCP client on
// 127.0.0.1 that sends command frames and reads answer frames with time
// limits (not thread-safe), and the protocol's checksum and field splitting
// written here independently of the simulator's own code.

#ifndef LINETALLY_TESTS_LOMASIM_SIM_CLIENT_H_
#define LINETALLY_TESTS_LOMASIM_SIM_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/loopback.h"

namespace linetally::lomasim::testing {

class SimClient {
 public:
  explicit SimClient(uint16_t port);
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  bool connected() const;
  void Send(std::string_view bytes);
  // STX command ETX, with the checksum byte when `checksum`.
  void SendCommand(std::string_view command, bool checksum = false);

  // Reads until a whole frame (STX ... ETX, plus one byte when `checksum`)
  // has arrived, the peer closes, or `limit` passes. Returns the bytes up to
  // the frame's end (or all that arrived); later bytes stay for the next
  // call. `reads` counts the reads that returned data.
  std::string ReadFrame(bool checksum = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(5),
                        int* reads = nullptr);
  // Reads `n` bytes, or what arrived until `limit` passes.
  std::string ReadBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when nothing arrives within `wait` and the connection stays open.
  bool QuietFor(std::chrono::milliseconds wait);
  // True once the peer has closed the connection (within `limit`).
  bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // Receives into buffer_ once; false on time-out, close or error.
  bool receiveSome(std::chrono::steady_clock::time_point deadline, int* reads);

  std::unique_ptr<linetally::testing::LoopbackConnection> conn_;
  std::string buffer_;  // received, not yet handed out
};

// The checksum byte as the protocol defines it, computed here independently
// of the simulator's own code.
uint8_t ProtocolChecksum(std::string_view bytes);

// The bytes between the first STX and the first ETX after it ("" when absent).
std::string Payload(std::string_view frame);

// Splits at 0x1F and strips `prefix` from the first field (dropping the
// field when nothing is left), as a client does.
std::vector<std::string> AnswerFields(std::string_view payload, std::string_view prefix);

}  // namespace linetally::lomasim::testing

#endif  // LINETALLY_TESTS_LOMASIM_SIM_CLIENT_H_
