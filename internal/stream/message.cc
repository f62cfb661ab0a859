/*
 * Metadata lookup and update on a key-ordered map; setting a key again replaces its value.
 */
#include "internal/stream/message.h"

namespace linetally::stream {

std::string_view Message::Meta(const std::string& key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return {};
  // The view points into the map and becomes invalid when SetMeta replaces this key's value.
  return it->second;
}

void Message::SetMeta(std::string key, std::string value) {
  metadata_[std::move(key)] = std::move(value);
}

}  // namespace linetally::stream
