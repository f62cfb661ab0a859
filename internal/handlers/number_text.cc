/*
 * Checks and normalises decimal number texts without converting them, parses them through that
 * normal form, and formats doubles for output.
 */
#include "internal/handlers/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace linetally::handlers {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Nothing is appended until the whole text has been checked, so *out is untouched on false.
// Example: "  -007.50 " is trimmed and its integer part "007" becomes "7", giving "-7.50"; "-0.00"
// loses its sign and gives "0.00"; ".5", "5." and "1e3" are rejected.
bool AppendNumber(std::string* out, std::string_view text) {
  text = trimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t int_end = 0;
  while (int_end < text.size() && isDigit(text[int_end])) ++int_end;
  if (int_end == 0) return false;
  std::string_view integer = text.substr(0, int_end);
  std::string_view fraction;
  if (int_end < text.size()) {
    if (text[int_end] != '.') return false;
    fraction = text.substr(int_end + 1);
    if (fraction.empty()) return false;
    for (char c : fraction) {
      if (!isDigit(c)) return false;
    }
  }
  while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
  bool zero = integer == "0" && fraction.find_first_not_of('0') == std::string_view::npos;
  if (negative && !zero) out->push_back('-');
  out->append(integer);
  if (!fraction.empty()) {
    out->push_back('.');
    out->append(fraction);
  }
  return true;
}

std::optional<double> ParseNumber(std::string_view text) {
  std::string normal;
  // The normal form has no blanks and no "+", which from_chars would reject.
  if (!AppendNumber(&normal, text)) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (ec != std::errc() || ptr != normal.data() + normal.size()) return std::nullopt;
  return value;
}

void AppendDouble(std::string* out, double value) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char buf[32];
  // "%.10g" keeps up to 10 significant digits, so 0.1 + 0.2 is written as "0.3".
  int n = std::snprintf(buf, sizeof(buf), "%.10g", value);
  if (n <= 0) {
    out->append("null");
    return;
  }
  out->append(buf, static_cast<size_t>(n));
}

}  // namespace linetally::handlers
