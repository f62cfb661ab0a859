// QuickCheckEventLine recognises, without a JSON parser, the lines that the
// store itself writes: compact JSON with the members in their fixed order
// and every "data" value a string. Such a line is a decodable event exactly
// when the recogniser accepts it, and it then reports the line's id. Any
// other line (blanks, another member order, unknown members, non-string data
// values, escapes of surrogates, broken JSON) gets kUnsure, and the caller
// decides with the full decoder.
//
// Counting and seeding read mostly such lines, so this keeps them fast.
// Pure function; thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_LINE_CHECK_H_
#define LINETALLY_INTERNAL_STORAGE_LINE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linetally::storage {

enum class QuickCheck { kValid, kUnsure };

// `line` must be followed in memory by at least 64 readable bytes.
QuickCheck QuickCheckEventLine(std::string_view line, int64_t* id);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_LINE_CHECK_H_
