/*
 * Cuts the appended byte stream into ACKs, STX…ETX command frames and stray runs. Append adds
 * bytes after pos_, and each Next call hands out one item from pos_, advancing it through consume.
 * An unfinished frame stays buffered, and Next returns nothing until more bytes arrive or, when
 * only the checksum byte is missing, until GiveUpChecksum is called.
 */
#include "tools/lomasim/command_reader.h"

#include "tools/lomasim/framing.h"

namespace linetally::lomasim {

const char* ChecksumStateName(ChecksumState state) {
  switch (state) {
    case ChecksumState::kOff:
      return "off";
    case ChecksumState::kOk:
      return "ok";
    case ChecksumState::kBad:
      return "bad";
    case ChecksumState::kMissing:
      return "missing";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

void CommandReader::Append(std::string_view bytes) {
  // Drop what has been handed out before growing the buffer.
  if (pos_ > 0) {
    // Items carry their own strings, so erasing the consumed front leaves them intact and stops
    // the buffer from growing without bound.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Incoming> CommandReader::Next() {
  if (pos_ >= buffer_.size()) return std::nullopt;
  char first = buffer_[pos_];
  if (first == kAck) {
    consume(1);
    return Incoming{.kind = Incoming::Kind::kAck, .bytes = std::string(1, kAck)};
  }
  if (first == kStx) return nextFrame();
  // Stray bytes run up to the next byte that starts something we know.
  size_t end = buffer_.find_first_of(std::string_view("\x02\x06", 2), pos_);
  // With no such byte left, every remaining byte is stray; the run is never empty because
  // buffer_[pos_] is neither kind.
  return takeStray(end == std::string::npos ? buffer_.size() : end);
}

std::optional<Incoming> CommandReader::nextFrame() {
  // buffer_[pos_] is STX. A second STX before the ETX starts the frame anew;
  // the bytes before it are stray.
  size_t etx = std::string::npos;
  for (size_t i = pos_ + 1; i < buffer_.size(); ++i) {
    if (buffer_[i] == kEtx) {
      etx = i;
      break;
    }
    // The stray run ends just before the second STX, so the next call starts a new frame there.
    if (buffer_[i] == kStx) return takeStray(i);
  }
  if (etx == std::string::npos) {
    // Counted from the STX: more than 4096 buffered bytes with no ETX are all dropped as one stray
    // run.
    if (buffer_.size() - pos_ > kMaxCommandLength) return takeStray(buffer_.size());
    return std::nullopt;
  }

  Incoming item;
  item.kind = Incoming::Kind::kCommand;
  // A frame of STX, A, B, ETX at positions 0 to 3 gives bytes "AB" and frame_end 4.
  item.bytes.assign(buffer_, pos_ + 1, etx - pos_ - 1);
  size_t frame_end = etx + 1;
  if (expect_checksum_) {
    item.expected_checksum = Checksum(item.bytes);
    if (frame_end < buffer_.size()) {
      item.received_checksum = static_cast<uint8_t>(buffer_[frame_end]);
      item.checksum = item.received_checksum == item.expected_checksum ? ChecksumState::kOk
                                                                       : ChecksumState::kBad;
      ++frame_end;
    } else if (give_up_checksum_) {
      item.checksum = ChecksumState::kMissing;
    } else {
      awaiting_checksum_ = true;
      // Nothing is consumed, so the next call rescans the same frame.
      return std::nullopt;
    }
  }
  awaiting_checksum_ = false;
  give_up_checksum_ = false;
  consume(frame_end - pos_);
  return item;
}

Incoming CommandReader::takeStray(size_t end) {
  Incoming item{.kind = Incoming::Kind::kStray, .bytes = buffer_.substr(pos_, end - pos_)};
  consume(end - pos_);
  return item;
}

void CommandReader::consume(size_t n) {
  pos_ += n;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
}

}  // namespace linetally::lomasim
