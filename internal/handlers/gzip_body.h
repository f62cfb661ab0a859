// Gzip for response bodies: whether a request's "Accept-Encoding" allows
// gzip, and a whole body compressed at once (zlib). Used for the page and
// the chart's series, which are text and compress about tenfold.
// Pure functions; thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_
#define LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/handlers/http.h"

namespace linetally::handlers {

// True when the "Accept-Encoding" value names gzip (or "*") with a
// quality above 0.
bool AcceptsGzip(std::string_view accept_encoding);
bool AcceptsGzip(const Request& r);

// `data` as a gzip member; nothing when zlib fails.
std::optional<std::string> GzipCompress(std::string_view data);

// Sends `body` with status 200 and the headers already set, compressed
// when the client accepts gzip ("Content-Encoding: gzip"); always says
// "Vary: Accept-Encoding" so that caches keep the two apart.
void WriteMaybeCompressed(ResponseWriter& w, const Request& r, std::string_view body);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_
