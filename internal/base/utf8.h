// UTF-8 decoding shared by the JSON writer, the text quoting and the log.
// Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_UTF8_H_
#define LINETALLY_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linetally {

// Decodes the UTF-8 sequence that starts at s[i]. Returns its length in bytes
// and stores the code point in *rune, or returns 0 when the bytes there are
// not valid UTF-8 (truncated or overlong forms, surrogates, values above
// U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* rune);

// True for white space outside ASCII (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(uint32_t rune);

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_UTF8_H_
