// The X11 backing when its X server ends under it (a virtual desktop
// stopped, a user signed out): every record the desktop holds fails from
// then on, without Xlib ending the process while its other threads run, and
// each still closes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/platform/td/td.h"
#include "internal/platform/td/xvfb.h"

namespace td {
namespace {

TEST(ServerGone, EveryRecordFailsAndCloses) {
  XInitThreads();
  auto xvfb = std::make_unique<Xvfb>(320, 200);
  if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
  setenv("DISPLAY", xvfb->display().c_str(), 1);

  td_display_info displays[4];
  ASSERT_EQ(td_displays(displays, 4), 1);
  td_capture* capture = td_capture_new();
  ASSERT_NE(capture, nullptr);
  td_capture_select(capture, displays[0].id);
  double damage = 0;
  ASSERT_EQ(td_capture_next(capture, 2000, &damage), 1);
  td_change_watch* watch = td_change_watch_new();
  ASSERT_NE(watch, nullptr);
  td_clipboard* clipboard = td_clipboard_new();
  ASSERT_NE(clipboard, nullptr);
  const std::u16string text = u"before";
  uint32_t before = 0, after = 0;
  ASSERT_EQ(td_clipboard_set(clipboard, reinterpret_cast<const uint16_t*>(text.data()), text.size(), &before, &after), 0u);
  ASSERT_EQ(td_mouse(TD_MOUSEEVENTF_MOVE | TD_MOUSEEVENTF_ABSOLUTE, 100, 100, 0), 1);
  std::vector<uint8_t> pixels(16 * 16 * 4);
  ASSERT_EQ(td_gdi_capture(pixels.data(), 0, 0, 16, 16), 0u);

  xvfb.reset();  // the server ends, and is reaped

  // Whichever thread meets the lost connection first, the process goes on.
  // Changes seen before the end may come first.
  int32_t watched = 1;
  for (int i = 0; i < 10 && watched >= 0; i++) watched = td_change_watch_wait(watch, 5000);
  EXPECT_LT(watched, 0);
  EXPECT_LT(td_capture_next(capture, 2000, &damage), 0);
  EXPECT_NE(td_gdi_capture(pixels.data(), 0, 0, 16, 16), 0u);
  td_mouse(TD_MOUSEEVENTF_MOVE | TD_MOUSEEVENTF_ABSOLUTE, 10, 10, 0);
  td_key(0x41, 0, 0);
  uint16_t* got = nullptr;
  uint64_t length = 0;
  if (td_clipboard_get(clipboard, 1 << 20, &got, &length) == 1) td_free(got);
  EXPECT_EQ(td_displays(displays, 4), 0);

  td_clipboard_free(clipboard);
  td_change_watch_free(watch);
  td_capture_free(capture);

  // A new server on the same records' next use is found again.
  auto again = std::make_unique<Xvfb>(320, 200);
  if (!again->ok()) return;
  setenv("DISPLAY", again->display().c_str(), 1);
  EXPECT_EQ(td_displays(displays, 4), 1);
  EXPECT_EQ(td_gdi_capture(pixels.data(), 0, 0, 16, 16), 0u);
  EXPECT_EQ(td_mouse(TD_MOUSEEVENTF_MOVE | TD_MOUSEEVENTF_ABSOLUTE, 100, 100, 0), 1);
}

}  // namespace
}  // namespace td
