#include "internal/handlers/event_line.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "internal/base/scan.h"
#include "internal/handlers/csv_writer.h"

namespace linetally::handlers {

namespace {

// True when every byte of `line` may stand in a plain string. Every byte of
// a line in the store's form may (the members' names, numbers, literals and
// punctuation are printable ASCII too), so one pass over the whole line
// spares a check per string.
bool AllBytesPlain(std::string_view line) { return scan::IsPlainPrintable(line); }

// The first quote at or after `p` and before `end`; nullptr when none.
// Strings are mostly shorter than 16 bytes, and a line holds dozens of
// them: looking at 16 bytes at once spares a branch per byte, and a library
// search per string would cost more than the string. Never reads at or past
// `end`.
const char* FindQuoteBefore(const char* p, const char* end) { return scan::FindQuote(p, end); }

// Copies the `n` bytes at `src` to `dst` and returns the end of the copy;
// may write up to 16 bytes at `dst` whatever `n` is. Keys and values are
// mostly shorter than 16 bytes: one 16-byte move is cheaper than a library
// call, when the 16 bytes to read are still before `end`.
inline char* CopyShort(char* dst, const char* src, size_t n, const char* end) {
  if (n <= 16 && end - src >= 16) {
    std::memcpy(dst, src, 16);  // one 16-byte move
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Literals are compared with a length known when compiling, so the
  // comparison is a few instructions instead of a library call.
  template <size_t N>
  bool Literal(const char (&expected)[N]) {
    constexpr size_t n = N - 1;
    if (text_.size() - pos_ < n || std::memcmp(text_.data() + pos_, expected, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // A plain string after its opening quote, up to and past its closing
  // quote. Plain: printable ASCII without '\\', '<', '>' and '&', which the
  // store writes as it is and the downloads copy as it is. The caller has
  // made sure that the whole text is plain.
  bool PlainStringBody(std::string_view* out) {
    const char* const start = text_.data() + pos_;
    const char* const quote = FindQuoteBefore(start, text_.data() + text_.size());
    if (quote == nullptr) return false;
    const auto n = static_cast<size_t>(quote - start);
    *out = std::string_view(start, n);
    pos_ += n + 1;
    return true;
  }

  bool Integer(std::string_view* out) {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    size_t n = pos_ - digits;
    // At most 18 digits always fit in 64 bits; no leading zeros, no "-0".
    if (n == 0 || n > 18) return false;
    if (text_[digits] == '0' && (n > 1 || digits != start)) return false;
    *out = text_.substr(start, pos_ - start);
    return true;
  }

  bool AtEnd() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The value of the `n` digits of `s` from `from`; -1 when one is not a digit.
int DigitsValue(std::string_view s, size_t from, size_t n) {
  int value = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// True when `ts` is written exactly as the store writes times: date and
// time, a fraction without trailing zeros (or none), and "Z" or a non-zero
// "+hh:mm"/"-hh:mm" offset; and it is a valid time. The ranges are those
// ParseRFC3339 accepts, checked here on the fields already at hand: the
// full parse costs a noticeable share of a download.
bool StoreFormTimestamp(std::string_view ts) {
  if (ts.size() < 20 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':') {
    return false;
  }
  const int year = DigitsValue(ts, 0, 4);
  const int month = DigitsValue(ts, 5, 2);
  const int day = DigitsValue(ts, 8, 2);
  const int hour = DigitsValue(ts, 11, 2);
  const int minute = DigitsValue(ts, 14, 2);
  const int second = DigitsValue(ts, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  size_t pos = 19;
  if (ts[pos] == '.') {
    size_t start = ++pos;
    while (pos < ts.size() && ts[pos] >= '0' && ts[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9 || ts[pos - 1] == '0') return false;
  }
  std::string_view zone = ts.substr(pos);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || zone.substr(1) == "00:00") {
    return false;
  }
  const int zone_hours = DigitsValue(zone, 1, 2);
  const int zone_minutes = DigitsValue(zone, 4, 2);
  return zone_hours >= 0 && zone_hours <= 23 && zone_minutes >= 0 && zone_minutes <= 59;
}

// a < b, byte by byte. Keys of one object mostly differ in their first
// bytes, which this finds without a library call.
bool KeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Checks a data object's members ("k":"v", keys strictly ascending) after
// its opening brace, up to and past its closing brace.
bool DataMembers(Scanner& s) {
  std::string_view previous;
  bool first = true;
  for (;;) {
    if (!first && !s.Literal(",")) return false;
    std::string_view key;
    std::string_view value;
    if (!s.Literal("\"") || !s.PlainStringBody(&key) || !s.Literal(":\"") || !s.PlainStringBody(&value)) {
      return false;
    }
    if (!first && !KeyLess(previous, key)) return false;
    previous = key;
    first = false;
    if (s.Literal("}")) return true;
  }
}

}  // namespace

bool SplitEventLine(std::string_view line, EventLineParts* parts) {
  if (!AllBytesPlain(line)) return false;
  Scanner s(line);
  if (!s.Literal("{\"id\":") || !s.Integer(&parts->id)) return false;
  if (!s.Literal(",\"timestamp\":\"") || !s.PlainStringBody(&parts->timestamp)) return false;
  if (!s.Literal(",\"device_ip\":\"") || !s.PlainStringBody(&parts->device_ip)) return false;
  if (!s.Literal(",\"command\":\"") || !s.PlainStringBody(&parts->command)) return false;
  if (!s.Literal(",\"success\":")) return false;
  if (s.Literal("true")) {
    parts->success = true;
  } else if (s.Literal("false")) {
    parts->success = false;
  } else {
    return false;
  }
  parts->data = {};
  if (s.Literal(",\"data\":{")) {
    size_t start = s.pos() - 1;
    if (!DataMembers(s)) return false;
    parts->data = line.substr(start, s.pos() - start);
  }
  parts->error = {};
  if (s.Literal(",\"error\":\"")) {
    if (!s.PlainStringBody(&parts->error) || parts->error.empty()) return false;
  }
  if (!s.Literal("}") || !s.AtEnd()) return false;
  return StoreFormTimestamp(parts->timestamp);
}

void AppendCsvRecord(std::string* out, const EventLineParts& parts) {
  out->append(parts.id);
  out->push_back(',');
  // Whole seconds: the fraction is dropped, the zone kept.
  std::string_view ts = parts.timestamp;
  out->append(ts.substr(0, 19));
  size_t zone = ts.find_first_of("Z+-", 19);
  out->append(ts.substr(zone));
  out->push_back(',');
  AppendCsvField(out, parts.device_ip);
  out->push_back(',');
  AppendCsvField(out, parts.command);
  out->append(parts.success ? ",true," : ",false,");
  if (parts.data.empty()) {
    out->append("null");
  } else {
    AppendCsvField(out, parts.data);
  }
  out->push_back(',');
  AppendCsvField(out, parts.error);
  out->push_back('\n');
}

void AppendJsonExportElement(std::string* out, const EventLineParts& parts) {
  out->append("{\n    \"id\": ");
  out->append(parts.id);
  out->append(",\n    \"timestamp\": \"");
  out->append(parts.timestamp);
  out->append("\",\n    \"device_ip\": \"");
  out->append(parts.device_ip);
  out->append("\",\n    \"command\": \"");
  out->append(parts.command);
  out->append(parts.success ? "\",\n    \"success\": true" : "\",\n    \"success\": false");
  if (!parts.data.empty()) {
    out->append(",\n    \"data\": {\n      ");
    // Members are "k":"v" pairs of plain strings, which hold no quote, so
    // every fourth quote opens a key and the next one closes it, and so on.
    // The quotes are found 16 bytes at a time in one sweep over the object
    // rather than string by string: each search would wait for the one
    // before it. The members are written straight into room made once: a
    // member "k":"v" of at least 6 bytes, with its comma, grows by 9 bytes
    // (": " and ",\n      "), so three times the object's size is enough,
    // and 16 more for the 16-byte copies.
    const std::string_view data = parts.data;
    const char* const base = data.data();
    const char* const end = base + data.size();
    const size_t start = out->size();
    out->resize(start + 3 * data.size() + 16);
    char* dst = out->data() + start;
    size_t string_start = 0;  // the opening quote of the current string
    unsigned quotes_seen = 0;
    for (size_t chunk = 0; chunk < data.size(); chunk += 16) {
      unsigned quotes = 0;
      if (data.size() - chunk >= 16) {
        quotes = scan::QuoteMask16(base + chunk);
      } else {
        for (size_t i = chunk; i < data.size(); ++i) quotes |= (base[i] == '"' ? 1u : 0u) << (i - chunk);
      }
      for (; quotes != 0; quotes &= quotes - 1) {
        const size_t at = chunk + static_cast<size_t>(__builtin_ctz(quotes));
        switch (quotes_seen++ % 4) {
          case 0:  // a key opens
          case 2:  // a value opens
            string_start = at;
            break;
          case 1:  // a key closes
            dst = CopyShort(dst, base + string_start, at + 1 - string_start, end);
            std::memcpy(dst, ": ", 2);
            dst += 2;
            break;
          case 3:  // a value closes; a comma or the closing brace follows
            dst = CopyShort(dst, base + string_start, at + 1 - string_start, end);
            if (base[at + 1] == ',') {
              std::memcpy(dst, ",\n      ", 8);
              dst += 8;
            }
            break;
        }
      }
    }
    out->resize(static_cast<size_t>(dst - out->data()));
    out->append("\n    }");
  }
  if (!parts.error.empty()) {
    out->append(",\n    \"error\": \"");
    out->append(parts.error);
    out->push_back('"');
  }
  out->append("\n  }");
}

}  // namespace linetally::handlers
