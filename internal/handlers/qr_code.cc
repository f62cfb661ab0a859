/*
 * Encodes the text as a QR symbol at level M, draws its modules into an 8-bit grayscale buffer,
 * and encodes that buffer as PNG in memory with libspng. Each failure, in the QR encoder or at any
 * libspng step, returns an error that names the step.
 */
#include "internal/handlers/qr_code.h"

#include <spng.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

namespace linetally::handlers {

namespace {

struct SpngContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Error spngError(std::string_view step, int code) {
  return Error("encode png: " + std::string(step) + ": " + spng_strerror(code));
}

}  // namespace

Result<std::string> RenderQRCodePNG(std::string_view text) {
  std::vector<std::vector<bool>> modules;
  int size = 0;
  try {
    // The library takes a NUL-terminated string, hence the copy; it picks the version and mode
    // itself.
    qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    size = qr.getSize();
    modules.assign(static_cast<size_t>(size), std::vector<bool>(static_cast<size_t>(size)));
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) modules[y][x] = qr.getModule(x, y);
    }
  } catch (const std::exception& e) {
    return Fail(Error(std::string("encode qr code: ") + e.what()));
  }

  // 8-bit grayscale: 0 is black, 255 white.
  const int pixels = size * kQRModulePixels + 2 * kQRMarginPixels;
  std::vector<uint8_t> image(static_cast<size_t>(pixels) * static_cast<size_t>(pixels), 255);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (!modules[y][x]) continue;
      for (int dy = 0; dy < kQRModulePixels; ++dy) {
        size_t row = static_cast<size_t>(kQRMarginPixels + y * kQRModulePixels + dy);
        // Row-major offset of the module's top-left pixel for this pixel row.
        uint8_t* start = &image[row * pixels + kQRMarginPixels + x * kQRModulePixels];
        std::fill(start, start + kQRModulePixels, 0);
      }
    }
  }

  // The deleter frees the context on every return below.
  std::unique_ptr<spng_ctx, SpngContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Fail(Error("encode png: out of memory"));
  // The PNG goes into a library-owned memory buffer instead of a stream.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(pixels);
  ihdr.height = static_cast<uint32_t>(pixels);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return Fail(spngError("header", rc));
  if (int rc = spng_encode_image(ctx.get(), image.data(), image.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return Fail(spngError("image", rc));
  }
  size_t png_size = 0;
  int rc = 0;
  // The returned buffer belongs to the caller, so it is copied and then released with free.
  void* png = spng_get_png_buffer(ctx.get(), &png_size, &rc);
  if (png == nullptr) return Fail(spngError("buffer", rc));
  std::string out(static_cast<const char*>(png), png_size);
  std::free(png);
  return out;
}

}  // namespace linetally::handlers
