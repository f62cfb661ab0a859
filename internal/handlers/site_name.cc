/*
 * Checks, reads and stores a site name kept as text in site.txt in the state folder. ValidSiteName
 * trims surrounding whitespace, then requires a non-empty, bounded, control-free, well-formed
 * UTF-8 text. ReadSiteName applies those same checks to the file's content. SaveSiteName writes
 * the text as given.
 */
#include "internal/handlers/site_name.h"

#include "internal/base/platform.h"

namespace linetally::handlers {
namespace {

std::string pathIn(const std::string& state_dir) { return state_dir + "/site.txt"; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t code = 0;
    // Lead bytes 0xC0, 0xC1 and above 0xF4 are rejected here, since they can only start overlong
    // or out-of-range forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char follow = static_cast<unsigned char>(text[i + k]);
      if ((follow & 0xC0) != 0x80) return false;
      code = (code << 6) | (follow & 0x3F);
    }
    // For example, E0 80 80 decodes to 0, below 0x800, and is rejected as overlong. ED A0 80
    // decodes to 0xD800 and is rejected as a surrogate.
    if (n == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (n == 3 && (code < 0x10000 || code > 0x10FFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Result<std::string> ValidSiteName(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return Fail("site name is empty");
  if (text.size() > kMaxSiteNameBytes) {
    return Fail("site name is longer than " + std::to_string(kMaxSiteNameBytes) + " bytes");
  }
  // Runs after trimming, so a tab or newline inside the name is rejected, while one at either end
  // is only stripped.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return Fail("site name has a control character");
  }
  if (!isUtf8(text)) return Fail("site name is not UTF-8");
  return std::string(text);
}

std::optional<std::string> ReadSiteName(const std::string& state_dir) {
  Result<std::string> content = platform::ReadFile(pathIn(state_dir));
  // A missing, unreadable or invalid file all yield no name alike. A trailing newline in the file
  // is trimmed away.
  if (!content) return std::nullopt;
  Result<std::string> name = ValidSiteName(*content);
  if (!name) return std::nullopt;
  return *name;
}

Status SaveSiteName(const std::string& state_dir, std::string_view name) {
  if (Status written = platform::WriteFileAtomic(pathIn(state_dir), name, 0644); !written) {
    return Fail(Wrap("save site name", written.error()));
  }
  return Ok();
}

}  // namespace linetally::handlers
