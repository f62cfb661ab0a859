// The QR code image for phone access: the text as a QR symbol at error
// correction level M (version and mode chosen to fit), drawn 8 pixels per
// module, black on white, with a 40-pixel white margin, as a PNG file in
// memory. Thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_QR_CODE_H_
#define LINETALLY_INTERNAL_HANDLERS_QR_CODE_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace linetally::handlers {

inline constexpr int kQRModulePixels = 8;
inline constexpr int kQRMarginPixels = 40;

// The PNG bytes; an error when the text does not fit a QR symbol or the
// image cannot be encoded.
Result<std::string> RenderQRCodePNG(std::string_view text);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_QR_CODE_H_
