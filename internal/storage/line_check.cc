#include "internal/storage/line_check.h"

#include <emmintrin.h>

#include <cstring>
#include <optional>

#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace linetally::storage {

namespace {

class Scanner {
 public:
  // `plain`: the line is known to hold no backslash, no control character
  // and no byte outside ASCII, so a string ends at the next quote.
  Scanner(std::string_view line, bool plain)
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()), plain_(plain) {}

  bool AtEnd() const { return p_ == end_; }

  // Consumes `text` when the input continues with it.
  bool Literal(std::string_view text) {
    if (static_cast<size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  bool Peek(char c) const { return p_ < end_ && *p_ == c; }

  // A JSON integer that fits in 64 bits.
  bool Int64(int64_t* out) {
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      *out = 0;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    // Accumulate as a negative number so that the most negative value fits.
    int64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, *p_ - '0', &value)) {
        return false;
      }
      ++p_;
    }
    if (!negative) {
      if (value == INT64_MIN) return false;
      value = -value;
    }
    *out = value;
    return true;
  }

  // A JSON string; *content gets the bytes between the quotes and
  // *has_escape whether they hold a backslash escape.
  bool String(std::string_view* content, bool* has_escape) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    *has_escape = false;
    const __m128i quote = _mm_set1_epi8('"');
    if (plain_) {
      for (;;) {
        if (p_ >= end_) return false;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, quote));
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          if (p_ >= end_) return false;
          *content = std::string_view(start, static_cast<size_t>(p_ - start));
          ++p_;
          return true;
        }
        p_ += 16;
      }
    }
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i high3 = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
      // Skip 16 plain bytes at a time: no quote, backslash, control
      // character or byte outside ASCII. The caller guarantees readable
      // bytes past the end; a hit past the end is rejected below.
      while (p_ < end_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
            _mm_cmpeq_epi8(_mm_and_si128(v, high3), zero));
        const int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *content = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        *has_escape = true;
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      uint32_t rune = 0;
      const size_t len = DecodeUtf8(std::string_view(begin_, static_cast<size_t>(end_ - begin_)),
                                    static_cast<size_t>(p_ - begin_), &rune);
      if (len == 0) return false;
      p_ += len;
    }
  }

 private:
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // One escape sequence; \u escapes of surrogates are left to the decoder.
  bool Escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case 'u': {
        if (end_ - p_ < 6) return false;
        int code = 0;
        for (int i = 2; i < 6; ++i) {
          const int h = HexValue(p_[i]);
          if (h < 0) return false;
          code = code * 16 + h;
        }
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const bool plain_;
};

// True when `line` holds no backslash, no control character and no byte
// outside ASCII.
bool IsPlainAscii(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i high3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  for (; p + 16 <= end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    any = _mm_or_si128(any, _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                         _mm_cmpeq_epi8(_mm_and_si128(v, high3), zero)));
    any = _mm_or_si128(any, v);  // the top bit marks bytes outside ASCII
  }
  if (_mm_movemask_epi8(any) != 0) return false;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return true;
}

bool CheckLine(std::string_view line, int64_t* id) {
  Scanner s(line, IsPlainAscii(line));
  std::string_view text;
  bool escaped = false;
  if (!s.Literal("{\"id\":") || !s.Int64(id)) return false;
  if (!s.Literal(",\"timestamp\":") || !s.String(&text, &escaped) || escaped ||
      !ParseRFC3339(text).has_value()) {
    return false;
  }
  if (!s.Literal(",\"device_ip\":") || !s.String(&text, &escaped)) return false;
  if (!s.Literal(",\"command\":") || !s.String(&text, &escaped)) return false;
  if (!s.Literal(",\"success\":") || !(s.Literal("true") || s.Literal("false"))) return false;
  if (s.Literal(",\"data\":{")) {
    if (!s.Peek('}')) {
      do {
        if (!s.String(&text, &escaped) || !s.Literal(":") || !s.String(&text, &escaped)) return false;
      } while (s.Literal(","));
    }
    if (!s.Literal("}")) return false;
  }
  if (s.Literal(",\"error\":") && !s.String(&text, &escaped)) return false;
  return s.Literal("}") && s.AtEnd();
}

}  // namespace

QuickCheck QuickCheckEventLine(std::string_view line, int64_t* id) {
  int64_t value = 0;
  if (!CheckLine(line, &value)) return QuickCheck::kUnsure;
  *id = value;
  return QuickCheck::kValid;
}

}  // namespace linetally::storage
