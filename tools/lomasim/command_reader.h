// CommandReader cuts the byte stream a client sends to the simulated device
// into what the device reacts to: ACK bytes, command frames
// (STX command ETX [checksum]) and stray bytes that belong to neither.
// Bytes may arrive in any pieces: a frame split over several reads, or
// several frames (with ACKs in front) in one read.
//
// Not thread-safe: each client connection owns one reader.

#ifndef LINETALLY_TOOLS_LOMASIM_COMMAND_READER_H_
#define LINETALLY_TOOLS_LOMASIM_COMMAND_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linetally::lomasim {

enum class ChecksumState {
  kOff,      // the device does not use checksums; none was looked for
  kOk,       // the byte after ETX matched the command's checksum
  kBad,      // the byte after ETX did not match
  kMissing,  // no byte followed ETX (the reader gave up waiting)
};

const char* ChecksumStateName(ChecksumState state);

struct Incoming {
  enum class Kind { kAck, kCommand, kStray };

  Kind kind = Kind::kStray;
  // kCommand: the bytes between STX and ETX. kStray: the bytes themselves.
  std::string bytes;
  // kCommand only.
  ChecksumState checksum = ChecksumState::kOff;
  uint8_t received_checksum = 0;
  uint8_t expected_checksum = 0;
};

class CommandReader {
 public:
  // A command frame longer than this without an ETX is dropped as stray.
  static constexpr size_t kMaxCommandLength = 4096;

  explicit CommandReader(bool expect_checksum) : expect_checksum_(expect_checksum) {}

  void Append(std::string_view bytes);

  // The next complete item, or nothing when more bytes are needed.
  std::optional<Incoming> Next();

  // True when a command frame has ended at ETX and only its checksum byte is
  // still to come.
  bool AwaitingChecksum() const { return awaiting_checksum_; }

  // Bytes received and not yet handed out as items.
  size_t buffered() const { return buffer_.size() - pos_; }

  // Stops waiting for the checksum byte of the pending command: the next
  // call of Next() returns it as kMissing.
  void GiveUpChecksum() { give_up_checksum_ = true; }

 private:
  std::optional<Incoming> nextFrame();
  Incoming takeStray(size_t end);
  void consume(size_t n);

  const bool expect_checksum_;
  std::string buffer_;
  size_t pos_ = 0;  // first byte not yet returned
  bool awaiting_checksum_ = false;
  bool give_up_checksum_ = false;
};

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_COMMAND_READER_H_
