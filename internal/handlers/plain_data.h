// Reading one member of the "data" object of an event line in the store's
// own form ({"key":"value",...}), whose keys and values are plain texts
// without escapes or quotes (SplitEventLine checks that), without decoding
// the line. Pure function; thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_PLAIN_DATA_H_
#define LINETALLY_INTERNAL_HANDLERS_PLAIN_DATA_H_

#include <optional>
#include <string_view>

namespace linetally::handlers {

// The value of member `key` of `data`; nothing when it has no such member.
std::optional<std::string_view> PlainDataValue(std::string_view data, std::string_view key);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_PLAIN_DATA_H_
