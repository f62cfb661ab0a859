// Letter-case-blind comparisons of protocol texts (response prefixes, the
// words "empty", "inf" and "nan"). Only the ASCII letters A-Z and a-z are
// folded; every other byte must match exactly. Pure functions; thread-safe.

#ifndef LINETALLY_PLUGINS_LOMADATA_ASCII_H_
#define LINETALLY_PLUGINS_LOMADATA_ASCII_H_

#include <string_view>

namespace lomadata {

inline char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal but for the case of ASCII letters.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// True when `s` begins with `prefix` but for the case of ASCII letters.
inline bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_ASCII_H_
