#include "plugins/lomadata/fields.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/integer.h"
#include "internal/base/platform.h"
#include "plugins/lomadata/ascii.h"

namespace lomadata {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A fixed-shape pattern: 'd' stands for one ASCII digit, every other
// character for itself. The whole text must match (the anchors ^ and $ of
// the patterns "\d{2}/\d{2}/\d{4}", "\d{4}-\d{2}-\d{2}", "\d{2}:\d{2}:\d{2}").
bool matchesShape(std::string_view value, std::string_view shape) {
  if (value.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      if (!isDigit(value[i])) return false;
    } else if (value[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kSlashDate = "dd/dd/dddd";
constexpr std::string_view kIsoDate = "dddd-dd-dd";
constexpr std::string_view kClock = "dd:dd:dd";

bool isInteger(std::string_view value) {
  return linetally::ParseInteger<int64_t>(value, linetally::kSignedDecimal).has_value();
}

// Consumes a run of characters accepted by `pred`; returns how many.
template <typename Pred>
size_t countWhile(std::string_view s, size_t pos, Pred pred) {
  size_t start = pos;
  while (pos < s.size() && pred(s[pos])) ++pos;
  return pos - start;
}

// True when `s` is, as a whole, a decimal floating-point text
// (digits[.digits][e[sign]digits] or .digits[...]) or a hexadecimal one
// (0x mantissa with a mandatory p exponent), after an optional sign.
bool isFloatSyntax(std::string_view s) {
  size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  bool hex = s.size() - pos >= 2 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X');
  if (hex) pos += 2;
  auto digit = hex ? isHexDigit : isDigit;
  size_t int_digits = countWhile(s, pos, digit);
  pos += int_digits;
  size_t frac_digits = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    frac_digits = countWhile(s, pos, digit);
    pos += frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  char exponent_mark = hex ? 'p' : 'e';
  if (pos < s.size() && LowerASCII(s[pos]) == exponent_mark) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    size_t exp_digits = countWhile(s, pos, isDigit);
    if (exp_digits == 0) return false;
    pos += exp_digits;
  } else if (hex) {
    return false;
  }
  return pos == s.size();
}

// inf, infinity (optionally signed) or nan, any letter case.
std::optional<double> parseSpecialFloat(std::string_view s) {
  if (EqualFoldASCII(s, "nan")) return std::nan("");
  double sign = 1.0;
  std::string_view word = s;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    if (word[0] == '-') sign = -1.0;
    word.remove_prefix(1);
  }
  if (EqualFoldASCII(word, "inf") || EqualFoldASCII(word, "infinity")) return sign * HUGE_VAL;
  return std::nullopt;
}

}  // namespace

std::string fieldTypeName(FieldType type) {
  switch (type) {
    case FieldTypeText:
      return "text";
    case FieldTypeInteger:
      return "integer";
    case FieldTypeReal:
      return "real";
    case FieldTypeDate:
      return "date";
    case FieldTypeTime:
      return "time";
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "FieldType(%d)", static_cast<int>(type));
  return buf;
}

std::optional<double> ParseFloat64(std::string_view text) {
  if (auto special = parseSpecialFloat(text)) return special;
  if (!isFloatSyntax(text)) return std::nullopt;
  // strtod needs a terminated string; field values are short.
  char small[128];
  std::string large;
  const char* terminated;
  if (text.size() < sizeof(small)) {
    text.copy(small, text.size());
    small[text.size()] = '\0';
    terminated = small;
  } else {
    large.assign(text);
    terminated = large.c_str();
  }
  errno = 0;
  char* end = nullptr;
  double value = linetally::platform::StrtodC(terminated, &end);
  if (end != terminated + text.size()) return std::nullopt;
  // ERANGE also reports underflow, which rounds to zero or a subnormal and
  // is accepted; only an overflow to infinity is out of range.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

bool validateFieldType(std::string_view value, FieldType type) {
  switch (type) {
    case FieldTypeText:
      return true;
    case FieldTypeInteger:
      return isInteger(value);
    case FieldTypeReal:
      return ParseFloat64(value).has_value();
    case FieldTypeDate:
      return matchesShape(value, kSlashDate) || matchesShape(value, kIsoDate);
    case FieldTypeTime:
      return matchesShape(value, kClock);
  }
  return true;
}

}  // namespace lomadata
