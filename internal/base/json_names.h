// FoldedName matches a JSON member name the way every decoder of the program
// does: by exact name, or else without regard to letter case. All of the
// program's member names are lower-case ASCII ("device_ip", "event_count"),
// so a name is folded once and compared with them as plain text: ASCII
// letters become lower case, and the two non-ASCII characters whose case
// folds onto ASCII letters, U+017F (long s) and U+212A (Kelvin sign), become
// 's' and 'k'. A name with any other character outside ASCII, or one longer
// than kMaxFoldedNameBytes, matches none of them.
//
// A plain value that allocates nothing; thread-safe as any value is.

#ifndef LINETALLY_INTERNAL_BASE_JSON_NAMES_H_
#define LINETALLY_INTERNAL_BASE_JSON_NAMES_H_

#include <cstddef>
#include <string_view>

namespace linetally {

class FoldedName {
 public:
  // Longer names cannot be one of the program's member names.
  static constexpr size_t kMaxFoldedNameBytes = 32;

  explicit FoldedName(std::string_view name);

  // True when the name matches `lower_ascii`, a lower-case ASCII member name.
  bool operator==(std::string_view lower_ascii) const {
    return matchable_ && std::string_view(text_, size_) == lower_ascii;
  }

 private:
  char text_[kMaxFoldedNameBytes];
  size_t size_ = 0;
  bool matchable_ = false;
};

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_JSON_NAMES_H_
