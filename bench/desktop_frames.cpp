/*
 * Paints a synthetic desktop from the size and t alone, so equal arguments give identical bytes.
 */
#include "bench/desktop_frames.h"

std::vector<uint8_t> DesktopFrame(int width, int height, int t) {
  std::vector<uint8_t> pix(size_t(width) * height * 4);
  // Width must be at least 2 and height at least 3, or the modulo divides by zero. At 1920x1080, t
  // = 7 gives (142, 101).
  const int wx = 100 + (t * 6) % (width / 2), wy = 80 + (t * 3) % (height / 3);
  const int ww = width / 3, wh = height / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = &pix[size_t(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      uint8_t b = 0xF3, g = 0xF3, r = 0xF3;  // flat background
      if (y < 40) b = 0x30, g = 0x28, r = 0x20;  // title bar
      const bool inWindow = x >= wx && x < wx + ww && y >= wy && y < wy + wh;
      if (inWindow) {
        b = 0xFF, g = 0xFF, r = 0xFF;
        // Lines of glyph-like strokes.
        if ((y - wy) % 18 < 12 && ((x * 7 + y * 3) % 13 < 5) && (x - wx) % 90 < 80) {
          // Gaps move with the window but strokes follow screen coordinates, so glyphs change as
          // it moves.
          b = 0x20, g = 0x20, r = 0x20;
        }
      } else if (y > height - 60) {
        b = uint8_t(0x80 + x % 64), g = 0x50, r = uint8_t(0x30 + y % 32);  // task bar gradient
      }
      uint8_t* p = row + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
    }
  }
  return pix;
}
