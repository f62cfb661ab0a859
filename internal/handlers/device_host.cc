/*
 * Checks whether text typed as a device address is a full dotted-quad IPv4 address, an IPv6
 * literal or a host name, using small character-class helpers under one checker per form.
 * IsDeviceHost picks the form by the presence of a colon, which only IPv6 may hold. IsIpv6Literal
 * reuses IsDottedQuad for an IPv4 tail. IsHostName refuses names whose labels read as numbers, so
 * shorthand IPv4 forms pass none of the three checks.
 */
#include "internal/handlers/device_host.h"

#include <cstddef>

namespace linetally::handlers {

namespace {

// A host name has at most 253 characters, a label at most 63 (DNS limits).
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  // An empty string is not all digits, so an empty part or label fails wherever this is used.
  return !s.empty();
}

// A label the resolver would read as a number: decimal (or octal with a
// leading 0) digits, or "0x" followed by hexadecimal digits.
bool isNumericLabel(std::string_view label) {
  if (allDigits(label)) return true;
  // A bare "0x" counts as numeric too: the loop below sees nothing after it and returns true.
  if (label.size() < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  for (char c : label.substr(2)) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool isZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!isLetter(c) && !isDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    // "256" passes the length test but fails here.
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3" gives 3 parts and "1.2.3.4.5" gives 5; both are refused.
  return parts == 4;
}

bool IsIpv6Literal(std::string_view text) {
  std::string_view address = text;
  // The zone is checked and then cut off before the groups are read: "fe80::1%eth0" leaves
  // "fe80::1".
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    if (!isZone(text.substr(percent + 1))) return false;
    address = text.substr(0, percent);
  }
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (address.starts_with("::")) {
    compressed = true;
    i = 2;
    // "::" alone is the all-zero address and has no groups to read.
    if (i == address.size()) return true;
  }
  while (true) {
    size_t colon = address.find(':', i);
    std::string_view group =
        address.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      // An IPv4 address in the last 32 bits.
      if (!IsDottedQuad(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHexDigit(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    i = colon + 1;
    // A colon straight after a separator marks "::", allowed once: in "fe80::1", "fe80" is read,
    // "::" sets compressed, then "1" gives 2 groups.
    if (i < address.size() && address[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == address.size()) break;
    } else if (i == address.size()) {
      return false;  // a single colon at the end
    }
  }
  // "::" stands for one group of zeros at least.
  return compressed ? groups <= 7 : groups == 8;
}

bool IsHostName(std::string_view text) {
  std::string_view name = text;
  // The final dot of a fully qualified name is dropped before the length is checked.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  bool all_numeric = true;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-' && c != '_') return false;
    }
    // "0x7f.1" has only numeric labels and "a.10" ends in digits; both would dial as numbers and
    // are refused.
    all_numeric = all_numeric && isNumericLabel(label);
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_numeric && !allDigits(last);
}

bool IsDeviceHost(std::string_view host) {
  // Only IPv6 contains a colon, so a colon decides the form.
  if (host.find(':') != std::string_view::npos) return IsIpv6Literal(host);
  return IsDottedQuad(host) || IsHostName(host);
}

}  // namespace linetally::handlers
