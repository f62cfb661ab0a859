/*
 * Builds the bytes the simulated device puts on the wire: the checksum, an answer framed by STX
 * and ETX, and the hex text of a single byte for the log.
 */
#include "tools/lomasim/framing.h"

#include <cstdio>

namespace linetally::lomasim {

uint8_t Checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  // Bytes "10C" sum to 164, which gives 256 - 164 = 92 (0x5c).
  uint8_t checksum = static_cast<uint8_t>(256 - (sum % 256));
  return checksum == 0 ? 1 : checksum;
}

std::string FrameAnswer(std::string_view payload, bool with_checksum) {
  std::string frame;
  frame.reserve(payload.size() + 3);
  frame.push_back(kStx);
  frame.append(payload);
  frame.push_back(kEtx);
  if (with_checksum) frame.push_back(static_cast<char>(Checksum(payload)));
  return frame;
}

std::string ByteText(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02x", byte);
  return text;
}

}  // namespace linetally::lomasim
