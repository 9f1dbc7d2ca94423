/*
 * Turns an arch described in an 18-unit design space into coloured pictures held in memory.
 * toneIcons walks the tone table, trayIcon samples archDistance across the pixels and encodes the
 * result as PNG, and the caller's wrap function, such as icon, gives it its final container. No
 * state is kept between calls.
 */
#include "internal/agent/tray_icons.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace agent {
namespace {

struct Tone {
  const char* name;
  bool badge;
  uint8_t r, g, b, a;
};

constexpr Tone kTones[] = {
    {"ready", false, 46, 224, 195, 255},
    {"busy", true, 46, 224, 195, 255},
    {"muted", false, 154, 160, 156, 255},
    {"warn", true, 245, 178, 61, 255},
};

// Projects the point onto the segment and clamps t to its ends, which rounds the stroke's caps:
// for (3.5, 16) and the left leg t is -7.8 / 60.84, clamped to 0, so the distance is 1 from (3.5,
// 15). The two ends must differ, or t divides by zero.
double segmentDistance(double u, double v, double a, double b, double c, double d) {
  double dx = c - a, dy = d - b;
  double t = ((v - b) * dy + (u - a) * dx) / (dy * dy + dx * dx);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(u - (a + t * dx), v - (b + t * dy));
}

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

using SpngPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

}  // namespace

double archDistance(double u, double v) {
  const double inf = std::numeric_limits<double>::infinity();
  double best = std::min({segmentDistance(u, v, 3.5, 15, 3.5, 7.2), segmentDistance(u, v, 14.5, 15, 14.5, 7.2),
                          segmentDistance(u, v, 6.9, 3.8, 11.1, 3.8)});
  // Quarter circles of radius 3.4 join the legs to the top: 6.9 - 3.4 = 3.5 and 7.2 - 3.4 = 3.8.
  // Outside its corner an arc counts as infinitely far, or the rest of its circle would be drawn
  // too.
  double left = v <= 7.2 && u <= 6.9 ? std::abs(std::hypot(u - 6.9, v - 7.2) - 3.4) : inf;
  double right = v <= 7.2 && u >= 11.1 ? std::abs(std::hypot(u - 11.1, v - 7.2) - 3.4) : inf;
  return std::min({best, left, right});
}

std::string trayIcon(bool badge, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  constexpr int n = kTrayIconSize;
  constexpr double unit = 44.0 / 18.0;
  std::vector<uint8_t> pixels(n * n * 4, 0);
  for (int y = 0; y < n; y++) {
    for (int x = 0; x < n; x++) {
      int k = 0;
      // Sixteen samples at the centres of a 4x4 grid inside the pixel; k counts those within 1.1
      // units of the centre line or inside the badge square.
      for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
          double u = (x + (j + 0.5) * 0.25) / unit;
          double v = (y + (i + 0.5) * 0.25) / unit;
          bool covered = archDistance(u, v) <= 1.1 || (badge && u >= 7.2 && u <= 10.8 && v >= 8 && v <= 11.6);
          k += covered;
        }
      }
      if (k == 0) continue;
      uint8_t* p = &pixels[(y * n + x) * 4];
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      // Coverage scales alpha alone: 8 of 16 samples at alpha 255 give 127.
      p[3] = static_cast<uint8_t>(alpha * k / 16);
    }
  }
  SpngPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return {};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = n;
  ihdr.height = n;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf || err) return {};
  std::string png(static_cast<const char*>(buf), len);
  // libspng hands this buffer over to the caller, so it is released here once copied.
  free(buf);
  return png;
}

std::string icon(const std::string& png) {
  std::string out;
  putLE(out, 0, 2);   // reserved
  putLE(out, 1, 2);   // type: icon
  putLE(out, 1, 2);   // one image
  out += static_cast<char>(kTrayIconSize);
  out += static_cast<char>(kTrayIconSize);
  putLE(out, 0, 1);   // colour count
  putLE(out, 0, 1);   // reserved
  putLE(out, 1, 2);   // planes
  putLE(out, 32, 2);  // bits per pixel
  putLE(out, static_cast<uint32_t>(png.size()), 4);
  // Offset of the image data: a 6-byte header plus one 16-byte entry.
  putLE(out, 22, 4);
  return out + png;
}

std::map<std::string, std::string> toneIcons(const std::function<std::string(const std::string&)>& wrap) {
  std::map<std::string, std::string> out;
  for (const Tone& t : kTones) out[t.name] = wrap(trayIcon(t.badge, t.r, t.g, t.b, t.a));
  return out;
}

}  // namespace agent
