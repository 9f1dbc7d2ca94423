/*
 * Tries the header check just inside and just outside its limits, with PNGs whose headers claim
 * the sizes, then with headers that can't be read.
 */
#include "internal/desktop/clipboard_image.h"

#include <gtest/gtest.h>
#include <spng.h>

#include "internal/desktop/test_png.h"

namespace desktop {
namespace {

// The view borrows the string; a temporary passed in lives until the end of the full expression,
// which covers the check.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ClipboardImageHeaderTest, Table) {
  constexpr uint8_t kRGBA = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, kGrey = SPNG_COLOR_TYPE_GRAYSCALE,
                    kRGB = SPNG_COLOR_TYPE_TRUECOLOR;
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t colour, depth;
    bool ok;
  };
  // The 1-bit row needs only 4,000,001 bytes, so the pixel limit alone refuses it. 16-bit RGB
  // takes 6 bytes a pixel: 22,369,621 pixels make 134,217,726 bytes, two under the limit, and one
  // more pixel makes 134,217,732.
  const Case cases[] = {
      {"5000 x 5000", 5000, 5000, kRGBA, 8, true},
      {"6000 x 6000", 6000, 6000, kRGBA, 8, false},
      {"32,000,000 pixels in one row", 32000000, 1, kRGBA, 8, true},
      {"one pixel more, at 1 bit", 32000001, 1, kGrey, 1, false},
      {"16-bit RGBA at 128 MiB", 16777216, 1, kRGBA, 16, true},
      {"16-bit RGBA one pixel past 128 MiB", 16777217, 1, kRGBA, 16, false},
      {"16-bit RGBA of 32,000,000 pixels", 32000000, 1, kRGBA, 16, false},
      {"16-bit RGB, 22,369,621 pixels", 22369621, 1, kRGB, 16, true},
      {"16-bit RGB, 22,369,622 pixels", 22369622, 1, kRGB, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = CheckClipboardPNGHeader(bytes(TestPNG(c.w, c.h, c.colour, c.depth)));
    EXPECT_EQ(h.ok(), c.ok);
    if (h.ok()) {
      EXPECT_EQ(h->Width, c.w);
      EXPECT_LE(h->DecodedBytes, kClipboardImageDecodedBytes);
    } else {
      // The exact text shows that a limit refused the picture, not the decoder.
      EXPECT_EQ(h.error().Text(), "clipboard image dimensions are too large");
    }
  }
  // What does not read as a PNG header is the decoder's error.
  EXPECT_FALSE(CheckClipboardPNGHeader(bytes("GIF89a")).ok());
  // PNG allows neither a zero width nor a bit depth of 7; only the failure is checked, not its
  // text.
  EXPECT_FALSE(CheckClipboardPNGHeader(bytes(TestPNG(0, 5, kRGBA, 8))).ok());
  EXPECT_FALSE(CheckClipboardPNGHeader(bytes(TestPNG(5, 5, kRGBA, 7))).ok());
}

}  // namespace
}  // namespace desktop
