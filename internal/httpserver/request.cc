/*
 * Parses a request target and looks up headers, query parameters and path values by name.
 * SetTarget splits the target and decodes only the path with PercentDecode. Query decodes each key
 * and value at lookup time. Header names compare case-insensitively through EqualsIgnoreCase, path
 * values compare exactly, and every lookup scans its list in order, so the first match wins.
 */
#include "internal/httpserver/request.h"

namespace linetally::httpserver {

namespace {

// Gives the value of one hex digit in either case; -1 marks anything else, which PercentDecode
// treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowers ASCII only, so bytes outside A-Z, non-ASCII ones included, compare unchanged and no
// locale is consulted.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: in "a%2" (size 3) the '%' is at index 1, and 1 + 2
      // reaches the size, so decoding fails instead of reading past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, which is '/'. Any byte value can
      // come out this way, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool Request::SetTarget(std::string_view target) {
  // The absolute form ("http://host/path") carries the path after the authority.
  if (!target.empty() && target.front() != '/') {
    size_t scheme_end = target.find("://");
    // A target that neither starts with '/' nor has a scheme, such as "*", is refused.
    if (scheme_end == std::string_view::npos) return false;
    size_t path_start = target.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) {
      size_t query_start = target.find('?', scheme_end + 3);
      std::string_view rest = query_start == std::string_view::npos ? "" : target.substr(query_start);
      raw_path_ = "/";
      path_ = "/";
      raw_query_ = rest.empty() ? "" : std::string(rest.substr(1));
      return true;
    }
    target = target.substr(path_start);
  }
  if (target.empty()) return false;
  size_t query_start = target.find('?');
  std::string_view raw_path = target.substr(0, query_start);
  raw_query_ = query_start == std::string_view::npos ? "" : std::string(target.substr(query_start + 1));
  // Only the path is decoded, so "%2F" becomes '/' in path_ while raw_path_ keeps it as sent.
  std::optional<std::string> decoded = PercentDecode(raw_path, /*plus_as_space=*/false);
  if (!decoded) return false;
  raw_path_ = std::string(raw_path);
  path_ = std::move(*decoded);
  return true;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A pair without '=' has an empty value, so "a&b=2" gives "" for a.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> decoded_key = PercentDecode(key, /*plus_as_space=*/true);
    if (!decoded_key || *decoded_key != name) continue;
    std::optional<std::string> decoded_value = PercentDecode(value, /*plus_as_space=*/true);
    // A parameter whose value cannot be decoded counts as absent, and the
    // search goes on to a later one of the same name.
    if (!decoded_value) continue;
    return std::move(*decoded_value);
  }
  return std::string();
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return std::string();
}

void Request::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [key, existing] : path_values_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

}  // namespace linetally::httpserver
