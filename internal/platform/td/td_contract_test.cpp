// What every backing of the td_ layer does alike; linked once with each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/td.h"

namespace td {

// Per backing: make a screen of width x height with a picture to capture,
// or give the reason there can be none.
std::string PrepareScreen(int width, int height);
// Per backing: the device name of the display that covers that screen.
std::u16string DefaultDevice();
// Per backing: make sure the next capture call delivers a picture.
void OfferFrame(int width, int height);
// Per backing: something other than the layer draws on the screen.
void ChangeScreen();

namespace {

class TdContract : public testing::Test {
 protected:
  static void SetUpTestSuite() { why = new std::string(PrepareScreen(320, 200)); }
  void SetUp() override {
    if (!why->empty()) GTEST_SKIP() << *why;
    State().Reset();
  }
  static std::string* why;
};
std::string* TdContract::why = nullptr;

TEST_F(TdContract, OneDisplayCoversTheScreenByDefault) {
  td_display_info infos[4];
  ASSERT_EQ(td_displays(infos, 4), 1);
  EXPECT_EQ(infos[0].id, DisplayID(DefaultDevice()));
  EXPECT_EQ(infos[0].primary, 1);
  EXPECT_EQ(infos[0].width, 320);
  EXPECT_EQ(infos[0].scale, 1);
  int32_t x, y, w, h;
  td_virtual_screen(&x, &y, &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
}

TEST_F(TdContract, TheFirstPictureIsAllChangedAndReadable) {
  td_capture* c = td_capture_new();
  td_capture_select(c, DisplayID(DefaultDevice()));
  OfferFrame(320, 200);
  double damage = -1;
  int32_t r = 0;
  for (int i = 0; i < 100 && r == 0; i++) r = td_capture_next(c, 20, &damage);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(damage, 1.0);
  int32_t w = 0, h = 0;
  ASSERT_EQ(td_capture_size(c, &w, &h), 1);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
  std::vector<uint8_t> px(w * h * 4);
  EXPECT_EQ(td_capture_read(c, px.data()), 1);
  // Nothing new: 0, and the staged picture stays readable.
  EXPECT_EQ(td_capture_next(c, 0, &damage), 0);
  EXPECT_EQ(damage, 0);
  EXPECT_EQ(td_capture_read(c, px.data()), 1);
  td_capture_free(c);
}

TEST_F(TdContract, TheViewShowsWhatReadCopiesUntilTheNextPicture) {
  td_capture* c = td_capture_new();
  const uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  EXPECT_EQ(td_capture_view(c, &pixels, &pitch), 0);  // nothing yet
  td_capture_select(c, DisplayID(DefaultDevice()));
  OfferFrame(320, 200);
  double damage = 0;
  int32_t r = 0;
  for (int i = 0; i < 100 && r == 0; i++) r = td_capture_next(c, 20, &damage);
  ASSERT_EQ(r, 1);
  int32_t w = 0, h = 0;
  ASSERT_EQ(td_capture_size(c, &w, &h), 1);
  std::vector<uint8_t> px(w * h * 4);
  ASSERT_EQ(td_capture_read(c, px.data()), 1);
  ASSERT_EQ(td_capture_view(c, &pixels, &pitch), 1);
  ASSERT_GE(pitch, w * 4);
  for (int y = 0; y < h; y++) {
    ASSERT_EQ(std::memcmp(pixels + size_t(y) * pitch, px.data() + size_t(y) * w * 4, size_t(w) * 4), 0)
        << "row " << y;
  }
  // Nothing new: the same picture stays in view.
  EXPECT_EQ(td_capture_next(c, 0, &damage), 0);
  const uint8_t* again = nullptr;
  ASSERT_EQ(td_capture_view(c, &again, &pitch), 1);
  EXPECT_EQ(std::memcmp(again, px.data(), size_t(w) * 4), 0);
  td_capture_free(c);
}

TEST_F(TdContract, AnUnknownDisplayClosesTheGateFor250ms) {
  base::FakeClock clock;
  State().SetClock(&clock);
  td_capture* c = td_capture_new();
  td_capture_select(c, 12345);
  double damage;
  EXPECT_EQ(td_capture_next(c, 0, &damage), TD_DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(td_capture_next(c, 0, &damage), TD_DXGI_ERROR_ACCESS_LOST);
  clock.Advance(std::chrono::milliseconds(251));
  EXPECT_EQ(td_capture_next(c, 0, &damage), TD_DXGI_ERROR_NOT_FOUND);
  // A new selection tries again at once.
  td_capture_select(c, DisplayID(DefaultDevice()));
  OfferFrame(320, 200);
  EXPECT_GE(td_capture_next(c, 20, &damage), 0);
  td_capture_free(c);
  State().SetClock(nullptr);
}

// Waits of up to 20 s here end far sooner unless the watch is broken.
TEST_F(TdContract, TheChangeWatchWakesForDrawingAndPointerMoves) {
  td_change_watch* w = td_change_watch_new();
  ASSERT_NE(w, nullptr);
  EXPECT_GE(td_change_watch_wait(w, 0), 0);  // X may report its first damage at once
  ChangeScreen();
  EXPECT_EQ(td_change_watch_wait(w, 20'000), 1);
  ASSERT_EQ(td_mouse(TD_MOUSEEVENTF_MOVE, 3, 2, 0), 1);
  EXPECT_EQ(td_change_watch_wait(w, 20'000), 1);

  // An interrupt ends a wait under way, and one sent before ends the next.
  const auto start = std::chrono::steady_clock::now();
  std::thread other([w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    td_change_watch_interrupt(w);
  });
  EXPECT_EQ(td_change_watch_wait(w, 20'000), 0);
  other.join();
  td_change_watch_interrupt(w);
  EXPECT_EQ(td_change_watch_wait(w, 20'000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  td_change_watch_free(w);
}

TEST_F(TdContract, RefusedInputReportsAccessDenied) {
  State().SetInputRefused(true);
  EXPECT_EQ(td_mouse(TD_MOUSEEVENTF_MOVE, 0, 0, 0), 0);
  EXPECT_EQ(td_last_error(), 5u);
  EXPECT_EQ(td_key(0, 0x1E, TD_KEYEVENTF_SCANCODE), 0);
  State().SetInputRefused(false);
  EXPECT_EQ(td_key(0, 0x1E, TD_KEYEVENTF_SCANCODE | TD_KEYEVENTF_KEYUP), 1);
  EXPECT_EQ(td_last_error(), 0u);
}

}  // namespace
}  // namespace td
