#include "cmd/linetally/trimmed_source.h"

namespace linetally::shell {
namespace {

enum class Kind { kScript, kStyle, kOther };

Kind kindOf(std::string_view name) {
  if (name.ends_with(".js")) return Kind::kScript;
  if (name.ends_with(".css")) return Kind::kStyle;
  return Kind::kOther;
}

std::string_view withoutIndent(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

}  // namespace

std::string TrimmedSource(std::string_view name, std::string_view content) {
  const Kind kind = kindOf(name);
  if (kind == Kind::kOther) return std::string(content);
  std::string out;
  out.reserve(content.size());
  bool in_comment = false;  // inside a style sheet comment that started a line
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = withoutIndent(line);
    if (kind == Kind::kStyle) {
      if (!in_comment && line.starts_with("/*")) in_comment = true;
      if (in_comment) {
        size_t close = line.find("*/");
        if (close == std::string_view::npos) continue;
        in_comment = false;
        line = withoutIndent(line.substr(close + 2));
      }
    } else if (line.starts_with("//")) {
      continue;
    }
    if (line.empty()) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace linetally::shell
