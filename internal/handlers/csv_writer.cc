#include "internal/handlers/csv_writer.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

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

// ---- Doubling quotes, 8 bytes at a time ----
//
// The data of an event is a JSON object, so its CSV field is quoted and
// about one byte in seven is a quote to be doubled; a download spends much
// of its time here. With SSSE3, 8 bytes are expanded at once by one byte
// shuffle: the positions of their quotes (8 bits) pick a control from a
// table that copies each byte and each quote twice.

constexpr size_t kQuoteDoublingSlack = 16;

struct ShuffleTable {
  alignas(16) unsigned char control[256][16];
  unsigned char length[256];  // bytes written: 8 plus the quotes
};

constexpr ShuffleTable MakeShuffleTable() {
  ShuffleTable table{};
  for (int quotes = 0; quotes < 256; ++quotes) {
    int j = 0;
    for (int i = 0; i < 8; ++i) {
      table.control[quotes][j++] = static_cast<unsigned char>(i);
      if ((quotes >> i) & 1) table.control[quotes][j++] = static_cast<unsigned char>(i);
    }
    table.length[quotes] = static_cast<unsigned char>(j);
    // Bytes past the expanded ones are zeroed; later stores overwrite them.
    while (j < 16) table.control[quotes][j++] = 0x80;
  }
  return table;
}

constexpr ShuffleTable kShuffleTable = MakeShuffleTable();

// Writes the `n` bytes at `src` (a multiple of 8) to `dst` with each quote
// doubled and returns the end of what was written. May write up to 8 bytes
// past that end.
__attribute__((target("ssse3"))) char* DoubleQuotesSsse3(const char* src, size_t n, char* dst) {
  const __m128i quote = _mm_set1_epi8('"');
  for (size_t i = 0; i < n; i += 8) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) & 0xFF;
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffleTable.control[quotes]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, control));
    dst += kShuffleTable.length[quotes];
  }
  return dst;
}

bool CpuHasSsse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

std::atomic<bool> ssse3_allowed{true};

bool HaveSsse3() { return ssse3_allowed.load(std::memory_order_relaxed) && CpuHasSsse3(); }

}  // namespace

void AllowSsse3ForTesting(bool allowed) { ssse3_allowed.store(allowed); }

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
  size_t done = 0;
  if (HaveSsse3()) {
    done = field.size() - field.size() % 8;
    p = DoubleQuotesSsse3(field.data(), done, p);
  }
  for (char c : field.substr(done)) {
    // A quote is written twice: the second copy is kept only after a quote.
    p[0] = c;
    p[1] = '"';
    p += 1 + (c == '"');
  }
  *p++ = '"';
  out->resize(static_cast<size_t>(p - out->data()));
}

}  // namespace linetally::handlers
