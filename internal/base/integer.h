// The one parser of integer texts: command-line flags, query parameters,
// configuration values, port numbers and numbered file names all go through
// ParseInteger. A caller names the forms it takes besides plain decimal
// digits (a sign, a base prefix); everything else is refused: an empty text,
// white space anywhere, a second sign, any byte after the digits. A text that
// is a well-formed integer but does not fit the target type is reported
// apart from bad syntax, so that callers can word the two differently.
//
// Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_INTEGER_H_
#define LINETALLY_INTERNAL_BASE_INTEGER_H_

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <type_traits>

namespace linetally {

enum class IntegerError {
  kSyntax,  // not an integer in the accepted form
  kRange,   // an integer, but outside the target type
};

// The forms a caller takes besides plain decimal digits.
struct IntegerForm {
  bool plus = false;      // one leading '+'
  bool minus = false;     // one leading '-'
  bool prefixes = false;  // "0x", "0o", "0b" (either case) and a leading "0" (octal) set the base
};

// Decimal digits only: ports, counters, numbered file names.
inline constexpr IntegerForm kDigitsOnly{};
// Decimal digits after one optional '+' or '-'.
inline constexpr IntegerForm kSignedDecimal{.plus = true, .minus = true};

namespace integer_internal {

struct Magnitude {
  uint64_t value = 0;
  bool negative = false;
};

// The sign and magnitude of `text`; kRange when the magnitude passes 64 bits.
std::expected<Magnitude, IntegerError> ParseMagnitude(std::string_view text, IntegerForm form);

}  // namespace integer_internal

template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, IntegerError> ParseInteger(std::string_view text, IntegerForm form = kDigitsOnly) {
  std::expected<integer_internal::Magnitude, IntegerError> m =
      integer_internal::ParseMagnitude(text, form);
  if (!m) return std::unexpected(m.error());
  if (m->value == 0) return T{0};
  if (m->negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(IntegerError::kRange);
    } else {
      // The most negative value has a magnitude one past the largest.
      const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (m->value > largest) return std::unexpected(IntegerError::kRange);
      return static_cast<T>(-static_cast<int64_t>(m->value - 1) - 1);
    }
  }
  if (m->value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return std::unexpected(IntegerError::kRange);
  }
  return static_cast<T>(m->value);
}

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_INTEGER_H_
