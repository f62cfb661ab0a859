#include "internal/handlers/csv_writer.h"

#include <cstdint>
#include <cstring>

#include "internal/base/scan.h"

namespace linetally::handlers {

namespace {

// The first character of `s` decoded from UTF-8; U+FFFD when it is not valid.
uint32_t FirstRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return b0;
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  if ((b0 & 0xE0) == 0xC0 && continuation(1)) {
    uint32_t r = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return r >= 0x80 ? r : 0xFFFD;
  }
  if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    uint32_t r = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return r >= 0x800 ? r : 0xFFFD;
  }
  if ((b0 & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
    uint32_t r = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
    return r >= 0x10000 ? r : 0xFFFD;
  }
  return 0xFFFD;
}

// Unicode's White_Space property.
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The data of an event is a JSON object, so its CSV field is quoted and
// about one byte in seven is a quote to be doubled; a download spends much
// of its time doubling them (scan::DoubleQuotes, 8 bytes at a time where
// the processor allows). It may write this many bytes past its end.
constexpr size_t kQuoteDoublingSlack = 16;

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return IsUnicodeSpace(FirstRune(field));
}

void AppendCsvField(std::string* out, std::string_view field) {
  if (!CsvFieldNeedsQuotes(field)) {
    out->append(field);
    return;
  }
  // One pass: the field, its double quotes doubled, inside double quotes.
  // The room for the worst case (every byte a quote) is made first, with
  // kQuoteDoublingSlack more for the 16-byte stores.
  size_t start = out->size();
  out->resize(start + 2 * field.size() + 2 + kQuoteDoublingSlack);
  char* p = out->data() + start;
  *p++ = '"';
  p = scan::DoubleQuotes(field.data(), field.size(), p);
  *p++ = '"';
  out->resize(static_cast<size_t>(p - out->data()));
}

}  // namespace linetally::handlers
