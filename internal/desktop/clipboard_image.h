// The limits of a clipboard image, checked from a PNG's header before any of
// its pixels are decoded: a small file can claim a picture far larger than
// the clipboard ever holds, and decoding it first would spend the time and
// memory the limits are there to save.
//
//   ASSIGN_OR_RETURN(desktop::PngHeader h, desktop::CheckClipboardPNGHeader(png));
//   // h.Width x h.Height fits: decode it now.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace desktop {

inline constexpr size_t kClipboardPNGBytes = 16777216;
inline constexpr uint64_t kClipboardImagePixels = 32000000;
// The largest bitmap the clipboard takes (a 32-bit DIB's pixels). An image's
// pixels in the PNG's own format, at its own bit depth, stay within it: at
// 16 bits a channel an image may have fewer pixels than at 8.
inline constexpr uint64_t kClipboardImageDecodedBytes = 134217728;

struct PngHeader {
  uint32_t Width = 0, Height = 0;
  uint8_t BitDepth = 0, ColourType = 0;
  // Bytes of the pixels in the PNG's own format, rows padded to whole bytes.
  uint64_t DecodedBytes = 0;
};

// The PNG's header: a decoder error as is when it does not read; "clipboard
// image dimensions are too large" when the width or height is 0, there are
// more than kClipboardImagePixels pixels or the pixels take more than
// kClipboardImageDecodedBytes.
base::Result<PngHeader> CheckClipboardPNGHeader(std::span<const uint8_t> png);

}  // namespace desktop
