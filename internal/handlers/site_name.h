// The site and line name printed at the head of every session report, set
// once from the report page and kept in the state directory ("site.txt").
// Thread-safe functions; the file is replaced whole, so a reader sees the
// old name or the new one.

#ifndef LINETALLY_INTERNAL_HANDLERS_SITE_NAME_H_
#define LINETALLY_INTERNAL_HANDLERS_SITE_NAME_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace linetally::handlers {

// Long enough for "Plant name, line 12 (packing hall B)"; a report header
// has room for no more.
inline constexpr size_t kMaxSiteNameBytes = 120;

// The name as it will be kept: `text` with spaces around it removed.
// Fails with the message a person sees: "site name is empty", "site name
// is longer than 120 bytes", "site name has a control character" or "site
// name is not UTF-8".
Result<std::string> ValidSiteName(std::string_view text);

// The saved name; nothing when none was set (or the file is unreadable).
std::optional<std::string> ReadSiteName(const std::string& state_dir);

Status SaveSiteName(const std::string& state_dir, std::string_view name);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SITE_NAME_H_
