// The LomaData frame bytes as the simulated device sees them: the control
// bytes, the checksum, and the framing of an answer payload.
//
// The simulator computes these itself instead of using the client library,
// so that it checks our client's bytes against an independent reading of the
// protocol. All functions are pure and thread-safe.

#ifndef LINETALLY_TOOLS_LOMASIM_FRAMING_H_
#define LINETALLY_TOOLS_LOMASIM_FRAMING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace linetally::lomasim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
inline constexpr char kFieldSeparator = 0x1F;

// Two's complement of the byte sum modulo 256; a result of 0x00 is sent as
// 0x01, so the checksum byte is never zero.
uint8_t Checksum(std::string_view bytes);

// STX payload ETX, followed by the checksum of the payload when requested.
std::string FrameAnswer(std::string_view payload, bool with_checksum);

// "0x0c": how a single byte appears in the log.
std::string ByteText(uint8_t byte);

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_FRAMING_H_
