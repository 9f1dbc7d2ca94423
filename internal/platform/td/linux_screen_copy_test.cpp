// The X11 screen copy (td_gdi_capture) on a private Xvfb: the pixels of the
// asked rectangle, black where it leaves the screen, and a picture drawn
// after an earlier copy of the same size (the copy keeps its image between
// calls, so a stale one would show here).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/platform/td/td.h"
#include "internal/platform/td/xvfb.h"

namespace td {
namespace {

constexpr int kWidth = 320, kHeight = 200;

class ScreenCopyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    xvfb = new Xvfb(kWidth, kHeight);
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  void SetUp() override {
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    fill(0, 0, kWidth, kHeight, 0x000000);
  }

  // Draws on the root window through a connection of its own.
  static void fill(int x, int y, int w, int h, unsigned long rgb) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, w, h);
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
  }

  static uint32_t at(const std::vector<uint8_t>& px, int w, int x, int y) {
    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }

  static Xvfb* xvfb;
};
Xvfb* ScreenCopyTest::xvfb = nullptr;

TEST_F(ScreenCopyTest, CopiesTheRectangleAndBlackOffTheScreen) {
  fill(100, 50, 40, 30, 0x3060a0);
  struct Case {
    const char* name;
    int x, y, w, h;
    // Points of the copy, in its own coordinates, and what they show.
    std::vector<std::pair<std::pair<int, int>, uint32_t>> want;
  } cases[] = {
      {"the whole screen", 0, 0, kWidth, kHeight,
       {{{100, 50}, 0x3060a0}, {{139, 79}, 0x3060a0}, {{140, 80}, 0}, {{0, 0}, 0}, {{319, 199}, 0}}},
      {"inside the box", 110, 60, 8, 4, {{{0, 0}, 0x3060a0}, {{7, 3}, 0x3060a0}}},
      {"across the box's corner", 130, 70, 20, 20, {{{0, 0}, 0x3060a0}, {{9, 9}, 0x3060a0}, {{10, 10}, 0}}},
      {"past the bottom right", 300, 190, 40, 20, {{{0, 0}, 0}, {{19, 9}, 0}, {{20, 10}, 0}, {{39, 19}, 0}}},
      {"past the top left", -20, -10, 140, 70, {{{120, 60}, 0x3060a0}, {{0, 0}, 0}, {{119, 59}, 0}}},
      {"wholly off the screen", 400, 300, 16, 16, {{{0, 0}, 0}, {{15, 15}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h * 4, 0xEE);
    ASSERT_EQ(td_gdi_capture(px.data(), c.x, c.y, c.w, c.h), 0u);
    for (const auto& [point, rgb] : c.want) {
      EXPECT_EQ(at(px, c.w, point.first, point.second), rgb) << point.first << "," << point.second;
    }
  }
}

TEST_F(ScreenCopyTest, EachCopyShowsTheScreenAsItIsNow) {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
  for (uint32_t rgb : {0x3060a0u, 0xc0c0c0u, 0x102030u}) {
    fill(10, 10, 64, 64, rgb);
    ASSERT_EQ(td_gdi_capture(px.data(), 0, 0, kWidth, kHeight), 0u);
    EXPECT_EQ(at(px, kWidth, 40, 40), rgb);
  }
  // Another size in between, then the first again.
  std::vector<uint8_t> small(16 * 16 * 4);
  ASSERT_EQ(td_gdi_capture(small.data(), 20, 20, 16, 16), 0u);
  EXPECT_EQ(at(small, 16, 0, 0), 0x102030u);
  fill(10, 10, 64, 64, 0xff0000);
  ASSERT_EQ(td_gdi_capture(px.data(), 0, 0, kWidth, kHeight), 0u);
  EXPECT_EQ(at(px, kWidth, 40, 40), 0xff0000u);
}

TEST_F(ScreenCopyTest, RefusesAnEmptyRectangle) {
  std::vector<uint8_t> px(16);
  EXPECT_NE(td_gdi_capture(px.data(), 0, 0, 0, 4), 0u);
  EXPECT_NE(td_gdi_capture(px.data(), 0, 0, 4, -1), 0u);
  EXPECT_NE(td_gdi_capture(nullptr, 0, 0, 2, 2), 0u);
}

}  // namespace
}  // namespace td
