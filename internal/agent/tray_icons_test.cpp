#include "internal/agent/tray_icons.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <memory>
#include <vector>

namespace agent {
namespace {

uint32_t le(const std::string& s, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])) << (8 * i);
  return v;
}

// Decodes with libspng, independently of how the picture was encoded.
std::vector<uint8_t> decode(const std::string& png, spng_ihdr& ihdr) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  return out;
}

TEST(TrayIcons, EachToneIsAnIcoWrappingA44PixelRgbaPng) {
  struct Want {
    const char* tone;
    bool badge;
    uint8_t r, g, b;
  };
  const Want wants[] = {{"ready", false, 46, 224, 195},
                        {"busy", true, 46, 224, 195},
                        {"muted", false, 154, 160, 156},
                        {"warn", true, 245, 178, 61}};
  auto icons = toneIcons(icon);
  ASSERT_EQ(icons.size(), 4u);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.tone);
    const std::string& ico = icons.at(w.tone);
    ASSERT_GT(ico.size(), 22u);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    EXPECT_EQ(le(ico, 4, 2), 1u);
    EXPECT_EQ(le(ico, 6, 1), 44u);
    EXPECT_EQ(le(ico, 7, 1), 44u);
    EXPECT_EQ(le(ico, 10, 2), 1u);
    EXPECT_EQ(le(ico, 12, 2), 32u);
    EXPECT_EQ(le(ico, 14, 4), ico.size() - 22);
    EXPECT_EQ(le(ico, 18, 4), 22u);
    spng_ihdr ihdr{};
    auto px = decode(ico.substr(22), ihdr);
    EXPECT_EQ(ihdr.width, 44u);
    EXPECT_EQ(ihdr.height, 44u);
    EXPECT_EQ(ihdr.bit_depth, 8);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    ASSERT_EQ(px.size(), 44u * 44 * 4);
    int transparent = 0, partial = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
      uint8_t a = px[i + 3];
      if (a == 0) {
        // Outside the shape everything is zero, not the tone with alpha 0.
        EXPECT_EQ(px[i] | px[i + 1] | px[i + 2], 0) << "pixel " << i / 4;
        transparent++;
        continue;
      }
      bool step = false;
      for (int k = 1; k <= 16; k++) step |= a == 255 * k / 16;
      EXPECT_TRUE(step) << "alpha " << int(a) << " is not a sixteenth step";
      EXPECT_EQ(px[i], w.r);
      EXPECT_EQ(px[i + 1], w.g);
      EXPECT_EQ(px[i + 2], w.b);
      partial += a < 255;
    }
    EXPECT_GT(transparent, 0);
    EXPECT_GT(partial, 0);  // anti-aliased edges
    // A leg pixel (u = 3.5 is x of about 8.5, v = 12 is y of about 29) is fully covered.
    const uint8_t* leg = &px[(29 * 44 + 8) * 4];
    EXPECT_EQ(leg[3], 255);
    // The badge centre (u = 9, v = 9.8: pixel 22, 24) is covered only with the badge.
    const uint8_t* centre = &px[(24 * 44 + 22) * 4];
    EXPECT_EQ(centre[3], w.badge ? 255 : 0);
    // Corners of the square are transparent.
    EXPECT_EQ(px[3], 0);
    EXPECT_EQ(px[(44 * 44 - 1) * 4 + 3], 0);
  }
}

TEST(TrayIcons, ArchDistanceFollowsTheShape) {
  struct Case {
    double u, v, want;
  };
  const Case cases[] = {
      {3.5, 10, 0},            // on the left leg
      {14.5, 15, 0},           // bottom end of the right leg
      {3.5, 16, 1},            // below the leg's end: rounded end
      {9, 3.8, 0},             // on the top
      {9, 9.8, 5.5},           // centre of the badge: 5.5 units from each leg
      {6.9 - 3.4 * 0.7071067811865476, 7.2 - 3.4 * 0.7071067811865476, 0},  // on the left arc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.u << "," << c.v);
    EXPECT_NEAR(archDistance(c.u, c.v), c.want, 1e-9);
  }
}

}  // namespace
}  // namespace agent
