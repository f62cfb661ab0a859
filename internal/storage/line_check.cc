#include "internal/storage/line_check.h"

#include <cstring>

#include "internal/base/scan.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace linetally::storage {

namespace {

// ---- Strings ----

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the string whose content starts at `p` (the position of its
// closing quote), checking escapes, control characters and UTF-8 on the way;
// nullptr when the string is not one the recogniser vouches for. \u escapes
// of surrogates are left to the parser.
const char* FindStringEndSlow(std::string_view line, const char* p) {
  const char* const end = line.data() + line.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c == '\\') {
      if (end - p < 2) return nullptr;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          if (end - p < 6) return nullptr;
          int code = 0;
          for (int i = 2; i < 6; ++i) {
            const int h = HexValue(p[i]);
            if (h < 0) return nullptr;
            code = code * 16 + h;
          }
          if (code >= 0xD800 && code <= 0xDFFF) return nullptr;
          p += 6;
          continue;
        }
        default:
          return nullptr;
      }
    }
    if (c < 0x20) return nullptr;
    if (c < 0x80) {
      ++p;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(line, static_cast<size_t>(p - line.data()), &rune);
    if (len == 0) return nullptr;
    p += len;
  }
  return nullptr;
}

// ---- The data object of a plain line, 64 bytes at a time ----

// Bit i = XOR of bits 0..i.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Checks the members of a "data" object from its first member at `p` up to
// its closing brace at `close`: "k":"v","k":"v",...,"k":"v" with nothing else
// between the strings and no escape, control character or byte outside
// ASCII. Works on bit masks of 64 bytes at once rather than string by
// string. Reads up to 63 bytes past `close` (inside the caller's padding).
bool CheckPlainDataMembers(const char* p, const char* close) {
  bool in_string = false;      // the previous block ended inside a string
  uint64_t closing_carry = 0;  // the previous block ended with a closing quote
  uint64_t odd_seps = 0;       // all ones when an odd number of separators came before
  bool ends_with_closing = false;
  for (const char* block = p; block < close; block += 64) {
    const auto avail = static_cast<size_t>(close - block);
    const uint64_t valid = avail >= 64 ? ~0ULL : (1ULL << avail) - 1;
    const scan::BlockMasks m = scan::ClassifyBlock(block);
    if ((m.unplain & valid) != 0) return false;
    const uint64_t quotes = m.quotes & valid;
    // Set from an opening quote up to (not including) its closing quote.
    uint64_t inside = PrefixXor(quotes);
    if (in_string) inside = ~inside;
    const uint64_t closing = quotes & ~inside;
    const uint64_t seps = ~(inside | quotes) & valid;

    // Only ':' and ',' between strings, ...
    if ((seps & ~m.separators) != 0) return false;
    // ... exactly one right after each closing quote (so that an opening
    // quote follows it, the only other byte outside strings) ...
    if ((((closing << 1) | closing_carry) & valid) != seps) return false;
    // ... alternating ':' and ',', starting with ':'.
    const uint64_t odd = PrefixXor(seps) ^ odd_seps;
    if ((seps & odd) != (seps & m.colons)) return false;
    if (__builtin_popcountll(seps) & 1) odd_seps = ~odd_seps;

    in_string = (inside >> 63) != 0;
    closing_carry = closing >> 63;
    ends_with_closing = ((closing >> (avail >= 64 ? 63 : avail - 1)) & 1) != 0;
  }
  // The last value's closing quote comes right before the brace, and pairs
  // of key and value give an odd number of separators.
  return ends_with_closing && odd_seps != 0;
}

// ---- Numbers and times ----

// A JSON integer that fits in 64 bits, starting at *p.
bool ReadInt64(const char** p, const char* end, int64_t* out) {
  const char* s = *p;
  bool negative = false;
  if (s < end && *s == '-') {
    negative = true;
    ++s;
  }
  if (s == end || *s < '0' || *s > '9') return false;
  if (*s == '0') {
    ++s;
    if (s < end && *s >= '0' && *s <= '9') return false;
    *out = 0;
    *p = s;
    return true;
  }
  // Accumulated as a negative number so that the most negative value fits.
  int64_t value = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, *s - '0', &value)) {
      return false;
    }
    ++s;
  }
  if (!negative) {
    if (value == INT64_MIN) return false;
    value = -value;
  }
  *out = value;
  *p = s;
  return true;
}

inline bool Digits(const char* s, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The RFC 3339 forms the store writes: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of one to nine digits, then "Z" or "+hh:mm" / "-hh:mm". Every
// text accepted here is accepted by ParseRFC3339 too; other forms go to it.
bool IsPlainTimestamp(std::string_view t) {
  if (t.size() < 20) return false;
  const char* s = t.data();
  int year, month, day, hour, minute, second;
  if (!Digits(s, 4, &year) || s[4] != '-' || !Digits(s + 5, 2, &month) || s[7] != '-' ||
      !Digits(s + 8, 2, &day) || s[10] != 'T' || !Digits(s + 11, 2, &hour) || s[13] != ':' ||
      !Digits(s + 14, 2, &minute) || s[16] != ':' || !Digits(s + 17, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    const size_t start = ++i;
    while (i < t.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 9) return false;
  }
  if (i + 1 == t.size() && s[i] == 'Z') return true;
  int oh, om;
  return i + 6 == t.size() && (s[i] == '+' || s[i] == '-') && Digits(s + i + 1, 2, &oh) &&
         s[i + 3] == ':' && Digits(s + i + 4, 2, &om) && oh <= 23 && om <= 59;
}

// ---- The line ----

class LineChecker {
 public:
  // `plain`: accept only strings without escapes, control characters or
  // bytes outside ASCII, which end simply at their next quote.
  LineChecker(std::string_view line, bool plain)
      : line_(line), p_(line.data()), end_(line.data() + line.size()), plain_(plain) {}

  bool Check(int64_t* id) {
    std::string_view text;
    if (!Literal("{\"id\":") || !ReadInt64(&p_, end_, id)) return false;
    if (!Literal(",\"timestamp\":") || !String(&text) || !IsPlainTimestamp(text)) return false;
    if (!Literal(",\"device_ip\":") || !String(&text)) return false;
    if (!Literal(",\"command\":") || !String(&text)) return false;
    if (!Literal(",\"success\":") || !(Literal("true") || Literal("false"))) return false;
    if (Literal(",\"data\":{") && !DataMembers()) return false;
    if (Literal(",\"error\":") && !String(&text)) return false;
    return Literal("}") && p_ == end_;
  }

 private:
  template <size_t N>
  bool Literal(const char (&text)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A JSON string starting at p_; *content gets the bytes between the quotes.
  bool String(std::string_view* content) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* close = plain_ ? scan::FindPlainStringEnd(start, end_) : FindStringEndSlow(line_, start);
    if (close == nullptr) return false;
    *content = std::string_view(start, static_cast<size_t>(close - start));
    p_ = close + 1;
    return true;
  }

  // The members of "data" up to its closing brace, every value a string.
  bool DataMembers() {
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // A line that ends in "}}" has the object's brace right before the
    // last one: nothing but "error" may follow "data", and it ends in a quote.
    if (plain_ && end_ - p_ >= 2 && end_[-1] == '}' && end_[-2] == '}') {
      if (!CheckPlainDataMembers(p_, end_ - 2)) return false;
      p_ = end_ - 1;
      return true;
    }
    std::string_view text;
    for (;;) {
      if (!String(&text) || p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!String(&text) || p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view line_;
  const char* p_;
  const char* end_;
  const bool plain_;
};

}  // namespace

QuickCheck QuickCheckEventLine(std::string_view line, int64_t* id) {
  int64_t value = 0;
  // Most lines hold plain ASCII only. A line that fails that way gets a
  // second look, string by string, only when escapes or bytes outside ASCII
  // may have been the reason; for a plain line the verdict is the same.
  if (!LineChecker(line, true).Check(&value) &&
      (scan::IsPlainAscii(line) || !LineChecker(line, false).Check(&value))) {
    return QuickCheck::kUnsure;
  }
  *id = value;
  return QuickCheck::kValid;
}

}  // namespace linetally::storage
