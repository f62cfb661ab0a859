/*
 * Builds and reads LomaData frames. An outgoing command is wrapped by AppendCommandFrame, with an
 * optional checksum byte from calcChecksum. On the way back, FindFrame locates the frame,
 * validateChecksum compares the byte after ETX with the payload's checksum, and ParseResponse
 * splits the payload and strips the prefix. ParseResponse never looks at the checksum byte, so
 * callers that want it checked call validateChecksum too.
 */
#include "plugins/lomadata/framing.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "internal/base/json_writer.h"
#include "plugins/lomadata/ascii.h"

namespace lomadata {

// Summing and then negating modulo 256 makes payload sum plus checksum equal 0 mod 256. For
// example, one byte 0x41 gives 0x100 - 0x41 = 0xBF. When the sum is already 0 (bytes 0x80, 0x80),
// 0x00 would result and 0x01 is returned instead.
uint8_t calcChecksum(std::string_view bytes) {
  uint8_t sum = 0;
  for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
  return checksum == 0 ? 0x01 : checksum;
}

void AppendCommandFrame(std::string* out, std::string_view command, bool checksum) {
  // Three extra bytes for STX, ETX and the optional checksum; the checksum covers the command
  // bytes only, not STX or ETX.
  out->reserve(out->size() + command.size() + 3);
  out->push_back(kSTX);
  out->append(command);
  out->push_back(kETX);
  if (checksum) out->push_back(static_cast<char>(calcChecksum(command)));
}

FramePosition FindFrame(std::string_view response) {
  FramePosition frame;
  frame.etx = response.find(kETX);
  if (frame.etx == std::string_view::npos) return frame;
  // Only the part before the ETX is searched, so a 0x02 after the ETX never counts; with several
  // 0x02 before it the first wins and the others stay in the payload.
  size_t stx = response.substr(0, frame.etx).find(kSTX);
  if (stx != std::string_view::npos) frame.stx = stx;
  return frame;
}

linetally::Status validateChecksum(std::string_view response) {
  FramePosition frame = FindFrame(response);
  if (!frame.complete()) return linetally::Fail("missing STX/ETX markers");
  if (frame.etx + 1 >= response.size()) return linetally::Fail("missing checksum byte after ETX");
  std::string_view payload = response.substr(frame.stx + 1, frame.etx - frame.stx - 1);
  uint8_t want = calcChecksum(payload);
  uint8_t got = static_cast<uint8_t>(response[frame.etx + 1]);
  if (got != want) {
    char message[64];
    std::snprintf(message, sizeof(message), "checksum mismatch: got 0x%02x, want 0x%02x", got,
                  want);
    return linetally::Fail(message);
  }
  return linetally::Ok();
}

linetally::Result<std::vector<std::string>> ParseResponse(std::string_view response,
                                                          std::string_view prefix) {
  FramePosition frame = FindFrame(response);
  if (!frame.complete()) return linetally::Fail("invalid response: missing STX/ETX markers");
  std::string_view payload = response.substr(frame.stx + 1, frame.etx - frame.stx - 1);

  // k separators give k+1 fields, empty ones included, so there is always
  // at least one field.
  const size_t field_count =
      static_cast<size_t>(std::count(payload.begin(), payload.end(), kFieldSeparator)) + 1;
  if (field_count > kMaxResponseFields) {
    return linetally::Fail("invalid response: too many fields: got " + std::to_string(field_count) +
                           ", at most " + std::to_string(kMaxResponseFields));
  }
  std::vector<std::string> fields;
  fields.reserve(field_count);
  size_t start = 0;
  while (true) {
    size_t separator = payload.find(kFieldSeparator, start);
    if (separator == std::string_view::npos) {
      fields.emplace_back(payload.substr(start));
      break;
    }
    fields.emplace_back(payload.substr(start, separator - start));
    start = separator + 1;
  }

  // On a match exactly prefix.size() bytes are erased. For example, fields 30C, a, b with prefix
  // 30C leave an empty first field, which is then dropped, giving a, b.
  if (!HasPrefixFoldASCII(fields.front(), prefix)) {
    return linetally::Fail("unexpected response prefix: got " + linetally::QuoteText(fields.front()) +
                           ", want " + linetally::QuoteText(prefix));
  }
  fields.front().erase(0, prefix.size());
  if (fields.front().empty()) fields.erase(fields.begin());
  return fields;
}

}  // namespace lomadata
