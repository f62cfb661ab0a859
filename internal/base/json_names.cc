/*
 * Folds a member name byte by byte, leaving it unmatchable at an unsupported non-ASCII byte or
 * when too long.
 */
#include "internal/base/json_names.h"

namespace linetally {

FoldedName::FoldedName(std::string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size();) {
    // Bytes remain but the buffer is full: size_ and matchable_ keep their defaults. A name of
    // exactly 32 bytes still fits.
    if (n == kMaxFoldedNameBytes) return;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      text_[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      text_[n++] = 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      text_[n++] = 'k';
      i += 3;
    } else {
      return;
    }
  }
  size_ = n;
  matchable_ = true;
}

}  // namespace linetally
