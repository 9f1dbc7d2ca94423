// Pictures for tests that need a whole screen changing every frame at a
// rate an encoder can still follow: no X, no dependencies.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace rig {

// Colours blended smoothly between random ones on a grid of 48 pixels: each
// picture differs everywhere from the last and scales without sharp edges.
// A VP8 encoder fits such pictures into 2.5 Mbit/s at 1280x720 and 15 fps,
// yet they fill 8 Mbit/s at 1366x768 and 30 fps.
inline void SmoothColours(std::vector<uint32_t>& px, int width, int height, uint32_t seed) {
  constexpr int kCell = 48;
  const int gw = width / kCell + 2, gh = height / kCell + 2;
  std::mt19937 rng(seed);
  std::vector<uint32_t> grid(size_t(gw) * gh);
  for (auto& c : grid) c = rng() & 0xFFFFFF;
  for (int y = 0; y < height; y++) {
    const int gy = y / kCell, fy = y % kCell;
    for (int x = 0; x < width; x++) {
      const int gx = x / kCell, fx = x % kCell;
      const uint32_t* g = &grid[size_t(gy) * gw + gx];
      const uint32_t a = g[0], b = g[1], c = g[gw], d = g[gw + 1];
      uint32_t out = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        auto ch = [&](uint32_t v) { return int((v >> shift) & 0xFF); };
        const int top = ch(a) * (kCell - fx) + ch(b) * fx, bottom = ch(c) * (kCell - fx) + ch(d) * fx;
        out |= uint32_t((top * (kCell - fy) + bottom * fy) / (kCell * kCell)) << shift;
      }
      px[size_t(y) * width + x] = out;
    }
  }
}


}  // namespace rig
