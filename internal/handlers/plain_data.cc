#include "internal/handlers/plain_data.h"

namespace linetally::handlers {

std::optional<std::string_view> PlainDataValue(std::string_view data, std::string_view key) {
  constexpr std::string_view kBetween = "\":\"";
  size_t from = 0;
  for (;;) {
    size_t at = data.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // A member's key: a quote before it and ":" and a quote after it. Texts
    // hold no quotes, so nothing else looks like that.
    if (at == 0 || data[at - 1] != '"' || data.substr(at + key.size(), kBetween.size()) != kBetween) continue;
    size_t start = at + key.size() + kBetween.size();
    size_t end = data.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return data.substr(start, end - start);
  }
}

}  // namespace linetally::handlers
