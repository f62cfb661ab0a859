#include "internal/handlers/csv_writer.h"

#include <cstdint>
#include <cstring>

#include "internal/base/scan.h"
#include "internal/base/utf8.h"

namespace linetally::handlers {

namespace {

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
  // A leading white-space character, ASCII or not.
  const auto first = static_cast<unsigned char>(field[0]);
  if (first < 0x80) return first == ' ' || (first >= '\t' && first <= '\r');
  uint32_t rune = 0;
  return DecodeUtf8(field, 0, &rune) != 0 && IsUnicodeSpace(rune);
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
