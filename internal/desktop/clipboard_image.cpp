/*
 * Judges a PNG by its header alone: libspng reads it, then the pixel count and the size of the
 * unpacked rows are held against the limits in turn.
 */
#include "internal/desktop/clipboard_image.h"

#include <spng.h>

#include <memory>

namespace desktop {

namespace {

// Samples a pixel; an indexed pixel is one sample, as the PNG stores palette indexes, not colours.
int channels(uint8_t colourType) {
  switch (colourType) {
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:  // greyscale, indexed
      return 1;
  }
}

}  // namespace

base::Result<PngHeader> CheckClipboardPNGHeader(std::span<const uint8_t> png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return base::Error::New("out of memory");
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return base::Error::New(spng_strerror(e));
  spng_ihdr ihdr{};
  // Reads the signature and the header chunk only.
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return base::Error::New(spng_strerror(e));
  PngHeader h;
  h.Width = ihdr.width;
  h.Height = ihdr.height;
  h.BitDepth = ihdr.bit_depth;
  h.ColourType = ihdr.color_type;
  const uint64_t w = h.Width, rows = h.Height;
  const base::Error tooLarge = base::Error::New("clipboard image dimensions are too large");
  // The 64-bit product of two 32-bit sides can't wrap. This test comes first because the byte
  // count below relies on its bound.
  if (w < 1 || rows < 1 || w * rows > kClipboardImagePixels) return tooLarge;
  // At most 8 bytes a pixel, and the pixel count is bounded: no overflow.
  h.DecodedBytes = (w * uint64_t(channels(h.ColourType)) * h.BitDepth + 7) / 8 * rows;
  // Rows round up: 9 grey pixels at 1 bit take (9 + 7) / 8 = 2 bytes.
  if (h.DecodedBytes > kClipboardImageDecodedBytes) return tooLarge;
  return h;
}

}  // namespace desktop
