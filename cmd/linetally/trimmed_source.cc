#include "cmd/linetally/trimmed_source.h"

namespace linetally::shell {
namespace {

enum class Kind { kScript, kStyle, kMarkup, kOther };

Kind kindOf(std::string_view name) {
  if (name.ends_with(".js")) return Kind::kScript;
  if (name.ends_with(".css")) return Kind::kStyle;
  if (name.ends_with(".html")) return Kind::kMarkup;
  return Kind::kOther;
}

std::string_view withoutIndent(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// A script line without the comment at its end, where nothing before the
// "//" can make it part of a string or a regular expression: no quote of any
// kind and no slash before it. A line that fails that keeps its comment, as
// does one whose comment holds the end of a block comment.
std::string_view withoutEndComment(std::string_view line) {
  size_t at = line.find("//");
  if (at == std::string_view::npos) return line;
  std::string_view code = line.substr(0, at);
  if (code.find_first_of("'\"`/") != std::string_view::npos) return line;
  if (line.find("*/", at) != std::string_view::npos) return line;
  size_t end = code.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : code.substr(0, end + 1);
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
    } else if (kind == Kind::kScript) {
      line = withoutEndComment(line);
    }
    if (line.empty()) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace linetally::shell
