// The bytes of a LomaData exchange. A command goes out as
//   STX (0x02), command bytes, ETX (0x03) [, checksum byte]
// and the device answers with STX, payload, ETX [, checksum byte], the
// payload being text fields separated by 0x1F. Bytes before STX and after
// the frame are ignored. The frame is found by scanning from the start: the
// first 0x03 is the ETX, the STX is the first 0x02 before it.
//
// Pure functions; thread-safe.

#ifndef LINETALLY_PLUGINS_LOMADATA_FRAMING_H_
#define LINETALLY_PLUGINS_LOMADATA_FRAMING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lomadata {

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;
inline constexpr char kACK = 0x06;
// A device's whole answer to a command it refuses (one it does not know, or
// one without the checksum it wants).
inline constexpr char kNAK = 0x15;
inline constexpr char kFieldSeparator = 0x1F;

// Two's complement of the byte sum modulo 256, with 0x00 replaced by 0x01.
uint8_t calcChecksum(std::string_view bytes);

// Appends the frame of `command` to `out`, with the checksum byte when
// `checksum` is set.
void AppendCommandFrame(std::string* out, std::string_view command, bool checksum);

// Checks the byte after the ETX against the payload's checksum. Errors:
// "missing STX/ETX markers", "missing checksum byte after ETX",
// "checksum mismatch: got 0x%02x, want 0x%02x".
linetally::Status validateChecksum(std::string_view response);

// The most fields one answer may hold. The largest real answer (IQ4 general)
// has 40; the bound keeps one event small whatever a faulty device sends
// (60,000 empty fields would otherwise make a 650 KB event per poll).
inline constexpr size_t kMaxResponseFields = 1024;

// Extracts the payload's fields and strips `prefix` (letter case ignored)
// from the first one, dropping the first field when nothing is left of it.
// Errors: "invalid response: missing STX/ETX markers",
// "invalid response: too many fields: got %d, at most 1024" (counted before
// any field is copied), "unexpected response prefix: got %q, want %q".
linetally::Result<std::vector<std::string>> ParseResponse(std::string_view response,
                                                          std::string_view prefix);

// Where the frame of a response stands: the first ETX, and the first STX
// before it. Either is npos when missing.
struct FramePosition {
  size_t stx = std::string_view::npos;
  size_t etx = std::string_view::npos;
  bool complete() const { return stx != std::string_view::npos && etx != std::string_view::npos; }
};
FramePosition FindFrame(std::string_view response);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_FRAMING_H_
