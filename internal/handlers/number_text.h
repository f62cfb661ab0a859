// Device values are texts ("0501.20", "+3", " 12"). NormalizeNumber turns
// one that holds a plain decimal number into the shortest form a JSON reader
// and a spreadsheet both read as that number ("501.20", "3", "12"), without
// going through a binary floating-point value, so no digit changes.
// Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_NUMBER_TEXT_H_
#define LINETALLY_INTERNAL_HANDLERS_NUMBER_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace linetally::handlers {

// Appends the number in `text` to *out and returns true; leaves *out as it
// was and returns false when `text` is not an optionally signed decimal
// number with digits before an optional fraction (surrounding blanks allowed).
bool AppendNumber(std::string* out, std::string_view text);

// The value of a number text as a double; nothing when it is not one.
std::optional<double> ParseNumber(std::string_view text);

// A double as a short decimal text (up to 10 significant digits, no
// exponent for the magnitudes a device reports), "null" when not finite.
void AppendDouble(std::string* out, double value);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_NUMBER_TEXT_H_
