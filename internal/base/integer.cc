#include "internal/base/integer.h"

namespace linetally::integer_internal {
namespace {

// The value of digit `c` in bases up to 16; 16 or more when it is none.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// Removes a base prefix from `digits` and returns the base it names.
unsigned takeBase(std::string_view* digits) {
  if (digits->size() < 2 || (*digits)[0] != '0') return 10;
  switch ((*digits)[1]) {
    case 'x': case 'X':
      digits->remove_prefix(2);
      return 16;
    case 'o': case 'O':
      digits->remove_prefix(2);
      return 8;
    case 'b': case 'B':
      digits->remove_prefix(2);
      return 2;
    default:
      digits->remove_prefix(1);
      return 8;
  }
}

}  // namespace

std::expected<Magnitude, IntegerError> ParseMagnitude(std::string_view text, IntegerForm form) {
  Magnitude m;
  if (!text.empty() && ((text[0] == '+' && form.plus) || (text[0] == '-' && form.minus))) {
    m.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const unsigned base = form.prefixes ? takeBase(&text) : 10;
  if (text.empty()) return std::unexpected(IntegerError::kSyntax);
  // Every byte is checked before an overflow is reported: "99...9x" is bad
  // syntax, not a range error.
  bool overflow = false;
  for (char c : text) {
    const unsigned d = digitValue(c);
    if (d >= base) return std::unexpected(IntegerError::kSyntax);
    if (m.value > (UINT64_MAX - d) / base) {
      overflow = true;
    } else {
      m.value = m.value * base + d;
    }
  }
  if (overflow) return std::unexpected(IntegerError::kRange);
  return m;
}

}  // namespace linetally::integer_internal
