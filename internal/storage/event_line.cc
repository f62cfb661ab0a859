#include "internal/storage/event_line.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/base/scan.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace linetally::storage {

namespace {

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int anyHexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexValue(c);
}

// The code unit of the four hexadecimal digits at `p` (lower case only
// when `lower`); -1 when they are not that.
int hexUnit(const char* p, bool lower) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = lower ? lowerHexValue(p[i]) : anyHexValue(p[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// True for the code units the store writes as \u escapes: control
// characters other than \n, \r and \t, '<', '>', '&', U+2028 and U+2029.
bool isEscapedUnit(int unit) {
  return (unit < 0x20 && unit != '\n' && unit != '\r' && unit != '\t') || unit == '<' || unit == '>' ||
         unit == '&' || unit == 0x2028 || unit == 0x2029;
}

// a < b, byte by byte. Keys of one object often share a prefix
// ("avg_resultant_all", "avg_resultant_good"): eight bytes are compared at
// once, as big-endian numbers, without a library call.
inline bool bytesLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    return x < y;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Bit i = XOR of bits 0..i.
inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Checks the members of a "data" object from its first member at `p` up to
// its closing brace at `close` when they are "k":"v","k":"v",...,"k":"v"
// with nothing else between the strings, no special byte other than the
// quotes, and keys strictly ascending. Works on bit masks of 64 bytes at
// once rather than string by string; false when the members are not all
// that (another form may still be the store's). Reads only [p, close).
// With `ordered` false the keys may come in any order.
bool plainDataMembers(const char* p, const char* close, bool ordered) {
  bool in_string = false;      // the previous block ended inside a string
  uint64_t closing_carry = 0;  // the previous block ended with a closing quote
  uint64_t odd_seps = 0;       // all ones when an odd number of separators came before
  bool ends_with_closing = false;
  const char* key_start = p + 1;
  std::string_view previous_key;
  bool first_key = true;
  char last_block[64] = {};
  for (const char* block = p; block < close; block += 64) {
    const auto avail = static_cast<size_t>(close - block);
    const uint64_t valid = avail >= 64 ? ~0ULL : (1ULL << avail) - 1;
    const char* bytes = block;
    if (avail < 64) {
      std::memcpy(last_block, block, avail);
      bytes = last_block;  // the bytes past `avail` are masked off
    }
    const scan::BlockMasks m = scan::ClassifyBlock(bytes);
    if ((m.unplain & valid) != 0) return false;
    const uint64_t quotes = m.quotes & valid;
    // Set from an opening quote up to (not including) its closing quote.
    uint64_t inside = prefixXor(quotes);
    if (in_string) inside = ~inside;
    const uint64_t closing = quotes & ~inside;
    const uint64_t seps = ~(inside | quotes) & valid;

    // Only ':' and ',' between strings, ...
    if ((seps & ~m.separators) != 0) return false;
    // ... exactly one right after each closing quote (so that an opening
    // quote follows it, the only other byte outside strings) ...
    if ((((closing << 1) | closing_carry) & valid) != seps) return false;
    // ... alternating ':' and ',', starting with ':'.
    const uint64_t odd = prefixXor(seps) ^ odd_seps;
    if ((seps & odd) != (seps & m.colons)) return false;
    if (__builtin_popcountll(seps) & 1) odd_seps = ~odd_seps;

    // Each ':' ends a key (its closing quote right before it); each ','
    // starts the next key two bytes on.
    const uint64_t commas = seps & ~m.colons;
    for (uint64_t colons = ordered ? seps & m.colons : 0; colons != 0; colons &= colons - 1) {
      const int at = __builtin_ctzll(colons);
      const uint64_t commas_before = commas & ((1ULL << at) - 1);
      if (commas_before != 0) key_start = block + (63 - __builtin_clzll(commas_before)) + 2;
      const std::string_view key(key_start, static_cast<size_t>(block + at - 1 - key_start));
      if (!first_key && !bytesLess(previous_key, key)) return false;
      previous_key = key;
      first_key = false;
    }
    if (commas != 0) key_start = block + (63 - __builtin_clzll(commas)) + 2;

    in_string = (inside >> 63) != 0;
    closing_carry = closing >> 63;
    ends_with_closing = ((closing >> (avail >= 64 ? 63 : avail - 1)) & 1) != 0;
  }
  // The last value's closing quote comes right before the brace, and pairs
  // of key and value give an odd number of separators.
  return ends_with_closing && odd_seps != 0;
}

// Index of the quote that closes the string whose contents start at
// `from` in `s`, which the store's encoder wrote (escapes are well formed);
// s.size() when there is none.
size_t stringEnd(std::string_view s, size_t from) {
  const char* const end = s.data() + s.size();
  const char* p = s.data() + from;
  for (;;) {
    p = scan::FindJsonSpecial(p, end);
    if (p == end) return s.size();
    if (*p == '"') return static_cast<size_t>(p - s.data());
    p += *p == '\\' && end - p >= 2 ? 2 : 1;
  }
}

// Index just past the compact JSON value at `from` in `s` (written by the
// store's encoder); s.size() when it does not end.
size_t valueEnd(std::string_view s, size_t from) {
  if (from >= s.size()) return s.size();
  if (s[from] == '"') {
    const size_t close = stringEnd(s, from + 1);
    return close < s.size() ? close + 1 : close;
  }
  if (s[from] != '{' && s[from] != '[') {
    size_t i = from;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i + 1);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// How a line is read against the store's encoder.
enum class Mode {
  kExact,      // only the encoder's exact bytes
  kAnyOrder,   // the same, but data keys in any order, duplicates too
  kTrusted,    // a line the encoder has just written: only find the members
};

class LineParser {
 public:
  LineParser(std::string_view line, Mode mode)
      : line_(line),
        p_(line.data()),
        end_(line.data() + line.size()),
        trusted_(mode == Mode::kTrusted),
        ordered_(mode == Mode::kExact) {}

  // Reads the members in the order of kEventMembers, each after the bytes
  // that lead to its value.
  bool Parse(EventLineView* v) {
    v->line = line_;
    v->Data = {};
    v->plain_data = false;
    v->Error = {};
    for (size_t index = 0; index < kEventMembers.size(); ++index) {
      bool ok = true;
      switch (kEventMembers[index].member) {
        case EventMember::kID:
          ok = memberLead(index, "\":") && integer(&v->ID, &v->id_text);
          break;
        case EventMember::kTimestamp:
          ok = memberLead(index, "\":\"") && stringBody(&v->Timestamp) &&
               (trusted_ || IsCanonicalRFC3339(v->Timestamp));
          break;
        case EventMember::kDeviceIP:
          ok = memberLead(index, "\":\"") && stringBody(&v->DeviceIP);
          break;
        case EventMember::kCommand:
          ok = memberLead(index, "\":\"") && stringBody(&v->Command);
          break;
        case EventMember::kSuccess:
          if (!memberLead(index, "\":")) {
            ok = false;
          } else if (literal("true")) {
            v->Success = true;
          } else if (literal("false")) {
            v->Success = false;
          } else {
            ok = false;
          }
          break;
        case EventMember::kData: {
          if (!memberLead(index, "\":{")) break;  // left out when empty
          const char* start = p_ - 1;
          ok = dataMembers(&v->plain_data);
          if (ok) v->Data = std::string_view(start, static_cast<size_t>(p_ - start));
          break;
        }
        case EventMember::kError:
          // The encoder leaves an empty error out.
          if (memberLead(index, "\":\"")) ok = stringBody(&v->Error) && !v->Error.empty();
          break;
      }
      if (!ok) return false;
    }
    return literal("}") && p_ == end_;
  }

 private:
  // The bytes before member `index`'s value: the opening brace or a comma,
  // the key's opening quote and the key, then `tail` (which closes the key).
  // Consumed only when all of them match.
  bool memberLead(size_t index, std::string_view tail) {
    const std::string_view opener = index == 0 ? "{\"" : ",\"";
    const std::string_view key = kEventMembers[index].key;
    if (static_cast<size_t>(end_ - p_) < opener.size() + key.size() + tail.size()) return false;
    const char* at = p_;
    for (std::string_view part : {opener, key, tail}) {
      if (std::memcmp(at, part.data(), part.size()) != 0) return false;
      at += part.size();
    }
    p_ = at;
    return true;
  }

  // Literals are compared with a length known when compiling, so the
  // comparison is a few instructions instead of a library call.
  template <size_t N>
  bool literal(const char (&text)[N]) {
    constexpr size_t kN = N - 1;
    if (static_cast<size_t>(end_ - p_) < kN || std::memcmp(p_, text, kN) != 0) return false;
    p_ += kN;
    return true;
  }

  // An integer as the encoder writes int64 values: no '+', no leading
  // zero, no "-0", within 64 bits.
  bool integer(int64_t* value, std::string_view* text) {
    const char* const start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      if (negative || (p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
      *value = 0;
    } else {
      // Accumulated as a negative number so that the most negative value fits.
      int64_t v = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, *p_ - '0', &v)) return false;
        ++p_;
      }
      if (!negative) {
        if (v == INT64_MIN) return false;
        v = -v;
      }
      *value = v;
    }
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // The length of the escape at `q` (a backslash) when the encoder writes
  // it; 0 otherwise.
  size_t escapeLength(const char* q) const {
    if (end_ - q < 2) return 0;
    switch (q[1]) {
      case '"': case '\\': case 'n': case 'r': case 't':
        return 2;
      case 'u': {
        if (end_ - q < 6) return 0;
        if (trusted_) return 6;
        const int unit = hexUnit(q + 2, true);
        return unit >= 0 && isEscapedUnit(unit) ? 6 : 0;
      }
      default:
        return trusted_ ? 2 : 0;
    }
  }

  // String contents from p_ (after the opening quote) up to and past the
  // closing quote. *escaped (when given) tells whether they hold escapes.
  bool stringBody(std::string_view* contents, bool* escaped = nullptr) {
    const char* s = p_;
    bool any_escape = false;
    for (;;) {
      const char* q = scan::FindJsonSpecial(s, end_);
      if (q == end_) return false;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        *contents = std::string_view(p_, static_cast<size_t>(q - p_));
        p_ = q + 1;
        if (escaped != nullptr) *escaped = any_escape;
        return true;
      }
      if (c == '\\') {
        const size_t n = escapeLength(q);
        if (n == 0) return false;
        any_escape = true;
        s = q + n;
        continue;
      }
      if (trusted_) {
        s = q + 1;
        continue;
      }
      if (c < 0x80) return false;  // a control character, '<', '>' or '&'
      uint32_t rune = 0;
      const size_t len = DecodeUtf8(line_, static_cast<size_t>(q - line_.data()), &rune);
      if (len == 0 || rune == 0x2028 || rune == 0x2029) return false;
      s = q + len;
    }
  }

  // A data value that is not a text. Checking: true, false, null or a
  // number without an exponent of at most 15 digits before and after the
  // point, which every decoder reads as written. Trusting: any value.
  bool otherValue() {
    if (trusted_) {
      const size_t at = static_cast<size_t>(p_ - line_.data());
      const size_t after = valueEnd(line_, at);
      if (after == at || after >= line_.size()) return false;
      p_ = line_.data() + after;
      return true;
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto whole = p_ - digits;
    if (whole == 0 || whole > 15 || (*digits == '0' && whole > 1)) return false;
    if (p_ < end_ && *p_ == '.') {
      const char* fraction = ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      const auto n = p_ - fraction;
      if (n == 0 || n > 15) return false;
    }
    return true;
  }

  // The members of "data" after its opening brace, up to and past its
  // closing brace. The encoder writes no empty object and keys strictly
  // ascending by their text.
  bool dataMembers(bool* plain) {
    // A line that ends in "}}" has the object's brace right before the
    // last one: nothing but "error" may follow "data", and it ends in a
    // quote. Most lines are such, with plain members: checked in blocks.
    if (!trusted_ && end_ - p_ >= 2 && end_[-1] == '}' && end_[-2] == '}' && *p_ == '"' &&
        plainDataMembers(p_, end_ - 2, ordered_)) {
      p_ = end_ - 1;
      *plain = true;
      return true;
    }
    bool all_plain = true;
    std::string_view previous;
    bool previous_escaped = false;
    bool first = true;
    for (;;) {
      std::string_view key;
      bool key_escaped = false;
      if (!literal("\"") || !stringBody(&key, &key_escaped) || !literal(":")) return false;
      if (ordered_ && !first && !keyAfter(previous, previous_escaped, key, key_escaped)) return false;
      previous = key;
      previous_escaped = key_escaped;
      first = false;
      all_plain = all_plain && !key_escaped;
      if (literal("\"")) {
        std::string_view value;
        bool value_escaped = false;
        if (!stringBody(&value, &value_escaped)) return false;
        all_plain = all_plain && !value_escaped;
      } else {
        all_plain = false;
        if (!otherValue()) return false;
      }
      if (literal("}")) break;
      if (!literal(",")) return false;
    }
    *plain = all_plain;
    return true;
  }

  // True when key `b` comes after key `a` by the byte order of their texts.
  static bool keyAfter(std::string_view a, bool a_escaped, std::string_view b, bool b_escaped) {
    if (!a_escaped && !b_escaped) return bytesLess(a, b);
    std::string text_a, text_b;
    AppendStringText(&text_a, a);
    AppendStringText(&text_b, b);
    return bytesLess(text_a, text_b);
  }

  std::string_view line_;
  const char* p_;
  const char* end_;
  const bool trusted_;
  const bool ordered_;
};

void appendUtf8(std::string* out, uint32_t rune) {
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace

bool ParseEventLine(std::string_view line, EventLineView* view) {
  return LineParser(line, Mode::kExact).Parse(view);
}

bool CheckEventLine(std::string_view line, int64_t* id) {
  EventLineView view;
  if (!LineParser(line, Mode::kAnyOrder).Parse(&view)) return false;
  *id = view.ID;
  return true;
}

EventLineView ViewEncodedLine(std::string_view line) {
  EventLineView view;
  (void)LineParser(line, Mode::kTrusted).Parse(&view);
  return view;
}

void ViewEvent(const Event& event, std::string* line, EventLineView* view) {
  line->clear();
  AppendEventJSON(line, event);
  *view = ViewEncodedLine(*line);
}

void AppendStringText(std::string* out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t backslash = s.find('\\', i);
    if (backslash == std::string_view::npos || backslash + 1 >= s.size()) {
      out->append(s.substr(i));
      return;
    }
    out->append(s.substr(i, backslash - i));
    const char c = s[backslash + 1];
    i = backslash + 2;
    switch (c) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        const int unit = i + 4 <= s.size() ? hexUnit(s.data() + i, false) : -1;
        if (unit < 0) {
          out->append("\xEF\xBF\xBD");
          break;
        }
        i += 4;
        auto rune = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const int low = hexUnit(s.data() + i + 2, false);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            rune = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        if (rune >= 0xD800 && rune <= 0xDFFF) rune = 0xFFFD;
        appendUtf8(out, rune);
        break;
      }
      default: out->push_back(c); break;  // '"', '\\', '/'
    }
  }
}

std::string_view StringText(std::string_view contents, std::string* scratch) {
  if (contents.find('\\') == std::string_view::npos) return contents;
  scratch->clear();
  AppendStringText(scratch, contents);
  return *scratch;
}

bool DataMembers::Next(std::string_view* key, std::string_view* value, bool* is_text) {
  if (pos_ >= data_.size() || data_[pos_] != '"') return false;
  if (plain_) {
    // "k":"v" with no quote inside either string.
    const size_t key_end = data_.find('"', pos_ + 1);
    if (key_end == std::string_view::npos || key_end + 3 >= data_.size()) return false;
    const size_t value_end = data_.find('"', key_end + 3);
    if (value_end == std::string_view::npos || value_end + 1 >= data_.size()) return false;
    *key = data_.substr(pos_ + 1, key_end - pos_ - 1);
    *value = data_.substr(key_end + 3, value_end - key_end - 3);
    *is_text = true;
    pos_ = data_[value_end + 1] == ',' ? value_end + 2 : data_.size();
    return true;
  }
  const size_t key_end = stringEnd(data_, pos_ + 1);
  if (key_end + 2 >= data_.size()) return false;
  *key = data_.substr(pos_ + 1, key_end - pos_ - 1);
  const size_t at = key_end + 2;  // past the closing quote and ':'
  const size_t after = valueEnd(data_, at);
  if (after >= data_.size()) return false;
  *is_text = data_[at] == '"';
  *value = *is_text ? data_.substr(at + 1, after - at - 2) : data_.substr(at, after - at);
  pos_ = data_[after] == ',' ? after + 1 : data_.size();
  return true;
}

std::optional<std::string_view> FindDataText(std::string_view data, std::string_view key, std::string* scratch) {
  DataMembers members(data);
  std::string_view k, v;
  bool is_text = false;
  while (members.Next(&k, &v, &is_text)) {
    if (k == key) {
      if (!is_text) return std::nullopt;
      return StringText(v, scratch);
    }
    // Keys ascend: past a key without escapes that sorts after `key`,
    // `key` cannot come any more.
    if (bytesLess(key, k) && k.find('\\') == std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace linetally::storage
