// The connection notice over a private Xvfb, seen by another client of the
// server: where the bar is, what colour it is, that clicks close it and that
// it comes back above a window raised over it. The timer runs on a fake clock.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/td/notice_window.h"
#include "internal/platform/td/td.h"
#include "internal/platform/td/windows_state.h"
#include "internal/platform/td/xvfb.h"

// Fontconfig loses a few bytes once while it parses its configuration
// (under XftInit); that is the library's, not the notice's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace td {
namespace {

// Defaulted equality lets a std::optional<Box> be compared directly with an expected Box; an empty
// optional equals no Box, so a missing bar just keeps a poll going.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
// Written as an X geometry string, so Box{680, 12, 560, 54} prints as 560x54+680+12.
std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

std::string describe(const std::optional<Box>& b) {
  if (!b) return "no bar";
  std::ostringstream o;
  o << *b;
  return o.str();
}

// Polls `done` until it holds or 10 s pass; the last result.
bool eventually(const std::function<bool()>& done) {
  // The deadline runs on the real steady clock, not the fixture's fake one. `done` is called at
  // least once and then about every 2 ms, so it must be cheap and harmless to repeat.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class X11NoticeTest : public testing::Test {
 protected:
  // One server for the whole program (the backing keeps connections to
  // it), stopped when the program ends.
  static void SetUpTestSuite() {
    // Xlib has to be told about threads before its other calls in the program, so this comes ahead
    // of the first XOpenDisplay.
    XInitThreads();
    static Xvfb server(1920, 1080);
    xvfb = &server;
    // td_notice_show finds its server through DISPLAY, so this points the code under test at the
    // private server.
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  void SetUp() override {
    // The skip returns from SetUp with `peer` still null, and TearDown runs all the same, which is
    // why it checks `peer` before using it.
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    peer = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(peer, nullptr);
    root = DefaultRootWindow(peer);
    State().Reset();
    State().SetClock(&clock);
  }
  void TearDown() override {
    // The bar goes down first, while `clock` still exists: the state was given its address, and it
    // is destroyed with the fixture right after TearDown.
    td_notice_hide();
    State().Reset();
    if (!peer) return;
    // The server outlives each test, so root properties left behind would change the bar's size
    // and place in the next one.
    XDeleteProperty(peer, root, XA_RESOURCE_MANAGER);
    XDeleteProperty(peer, root, XInternAtom(peer, "_NET_WORKAREA", False));
    // Releases the button in case a test stopped at a failed assertion between its press and its
    // release; otherwise the next test would start with it held down.
    XTestFakeButtonEvent(peer, 1, False, 0);
    XSync(peer, False);
    XCloseDisplay(peer);
  }

  // The mapped notice window, 0 when there is none.
  Window bar() {
    // Searches only the root's direct children, by window class. A bar that was reparented into
    // another window is therefore not found, and neither is one that is unmapped, since its map
    // state is not IsViewable.
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(peer, root, &r, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n; i++) {
      XClassHint cls{};
      if (!XGetClassHint(peer, children[i], &cls)) continue;
      bool ours = cls.res_class && std::strcmp(cls.res_class, "TaviloConnectionNotice") == 0;
      XFree(cls.res_name);
      XFree(cls.res_class);
      XWindowAttributes a;
      if (ours && XGetWindowAttributes(peer, children[i], &a) && a.map_state == IsViewable) found = children[i];
    }
    XFree(children);
    return found;
  }
  // Whether `w` is the topmost child of the root.
  bool topmost(Window w) {
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(peer, root, &r, &parent, &children, &n)) return false;
    // XQueryTree lists children in stacking order from the bottom up, so the last entry is the
    // topmost. A `w` of 0 matches nothing.
    bool top = n > 0 && children[n - 1] == w;
    XFree(children);
    return top;
  }
  std::optional<Box> box(Window w) {
    XWindowAttributes a;
    // A window of 0, which is what bar() returns when it finds none, becomes an empty optional
    // instead of a request to the server.
    if (!w || !XGetWindowAttributes(peer, w, &a)) return std::nullopt;
    return Box{a.x, a.y, a.width, a.height};
  }
  std::optional<Box> barBox() { return box(bar()); }
  // 0xRRGGBB of the screen at (x, y).
  uint32_t pixel(int x, int y) {
    XImage* img = XGetImage(peer, root, x, y, 1, 1, AllPlanes, ZPixmap);
    // Real results are masked to 24 bits, so this value can't equal a colour and a failed read
    // doesn't pass for one.
    if (!img) return 0xFFFFFFFF;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return static_cast<uint32_t>(p & 0xFFFFFF);  // Xvfb's depth 24 is 0xRRGGBB
  }
  void click(int x, int y) {
    // Button events carry no position, so the pointer is moved first. The events come from the
    // server like real input and go to whatever window lies on top at that point.
    XTestFakeMotionEvent(peer, -1, x, y, 0);
    XTestFakeButtonEvent(peer, 1, True, 0);
    XTestFakeButtonEvent(peer, 1, False, 0);
    XSync(peer, False);
  }
  void setRootText(Atom property, const std::string& text) {
    XChangeProperty(peer, root, property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(peer, False);
  }
  void setWorkarea(long x, long y, long w, long h) {
    // Xlib takes format 32 property data as an array of long, even where a long has 64 bits; an
    // array of 32-bit integers would be misread there.
    long v[4] = {x, y, w, h};
    XChangeProperty(peer, root, XInternAtom(peer, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(v), 4);
    XSync(peer, False);
  }

  static Xvfb* xvfb;
  Display* peer = nullptr;
  Window root = 0;
  base::FakeClock clock;
};
Xvfb* X11NoticeTest::xvfb = nullptr;

TEST_F(X11NoticeTest, PutsUpTheFullBarThenShrinksItAfterTheTimer) {
  // The full bar is centred on the 1920 wide screen: (1920 - 560) / 2 = 680. The shrunk one is
  // too: (1920 - 260) / 2 = 830. Geometry and paint are awaited separately because a window can
  // have its size before its pixels are drawn.
  ASSERT_EQ(td_notice_show(), 0u);
  EXPECT_EQ(td_notice_visible(), 1);
  ASSERT_TRUE(eventually([&] { return barBox() == Box{680, 12, 560, 54}; })) << describe(barBox());
  ASSERT_TRUE(eventually([&] { return pixel(680 + 8, 12 + 27) == kNoticeFill; }))
      << std::hex << pixel(680 + 8, 12 + 27);
  EXPECT_NE(pixel(680, 12), kNoticeFill) << "the corners are cut away";
  EXPECT_NE(pixel(680 + 559, 12 + 53), kNoticeFill);
  // The button's face, left of its text.
  EXPECT_TRUE(eventually([&] { return pixel(680 + 452 + 5, 12 + 27) == kNoticeFace; }))
      << std::hex << pixel(680 + 452 + 5, 12 + 27);
  // Some text is drawn in the title's place.
  bool text = false;
  // One pixel that differs from the fill is enough, so the check doesn't depend on the font or the
  // exact wording.
  for (int x = 680 + 34; x < 680 + 200 && !text; x++) {
    for (int y = 12 + 7; y < 12 + 27 && !text; y++) text = pixel(x, y) != kNoticeFill;
  }
  EXPECT_TRUE(text);

  // Moves only the fake clock, so no five real seconds pass; the resize is still polled for, as it
  // is seen through another connection.
  clock.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(eventually([&] { return barBox() == Box{830, 12, 260, 44}; })) << describe(barBox());
  EXPECT_EQ(td_notice_visible(), 1);
}

TEST_F(X11NoticeTest, AClickOnTheBarClosesItWithoutTakingTheFocus) {
  Window focusBefore;
  int revert;
  XGetInputFocus(peer, &focusBefore, &revert);
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(eventually([&] { return bar() != 0; }));
  // This is 200, 40 inside the bar, left of the button that starts at 452, so it tests the bar's
  // own area.
  click(680 + 200, 12 + 40);
  ASSERT_TRUE(eventually([] { return td_notice_visible() == 0; }));
  EXPECT_TRUE(eventually([&] { return bar() == 0; }));
  // Read once the bar is gone, so focus that was taken and not given back would show as a
  // difference.
  Window focusAfter;
  XGetInputFocus(peer, &focusAfter, &revert);
  EXPECT_EQ(focusAfter, focusBefore);
}

TEST_F(X11NoticeTest, TheButtonShowsItsPressedFaceAndCloses) {
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(eventually([&] { return pixel(680 + 452 + 5, 12 + 27) == kNoticeFace; }));
  XTestFakeMotionEvent(peer, -1, 680 + 500, 12 + 27, 0);
  XTestFakeButtonEvent(peer, 1, True, 0);
  XSync(peer, False);
  // Seeing the pressed face proves that the press was handled, which gives the visibility check
  // below its meaning: it isn't merely running too early.
  ASSERT_TRUE(eventually([&] { return pixel(680 + 452 + 5, 12 + 27) == kNoticeFacePressed; }))
      << std::hex << pixel(680 + 452 + 5, 12 + 27);
  EXPECT_EQ(td_notice_visible(), 1) << "a press alone does not close it";
  XTestFakeButtonEvent(peer, 1, False, 0);
  XSync(peer, False);
  EXPECT_TRUE(eventually([] { return td_notice_visible() == 0; }));
}

TEST_F(X11NoticeTest, AWindowRaisedOverTheBarIsCoveredAgain) {
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(eventually([&] { return pixel(680 + 8, 12 + 27) == kNoticeFill; }));
  // The id is taken once, so the rounds below require this same window to return to the top, not a
  // new one in its place.
  Window notice = bar();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(peer, DefaultScreen(peer));
  // Spans 600 to 1400 across and 0 to 120 down, which covers the whole bar (680 to 1240, 12 to 66)
  // and leaves the point (650, 100) outside it to show this window's white.
  Window other = XCreateWindow(peer, root, 600, 0, 800, 120, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // The first round maps the window; the later ones raise it when it is already mapped, which
    // reaches other clients as a different event.
    if (round == 0) {
      XMapRaised(peer, other);
    } else {
      XRaiseWindow(peer, other);
    }
    XSync(peer, False);
    EXPECT_TRUE(eventually([&] { return topmost(notice); }));
    EXPECT_TRUE(eventually([&] { return pixel(680 + 8, 12 + 27) == kNoticeFill; }));
    EXPECT_EQ(pixel(650, 100), 0xFFFFFFu) << "the other window is still there";
  }
  XDestroyWindow(peer, other);
  XSync(peer, False);
}

TEST_F(X11NoticeTest, SizesFollowXftDpiAndTheWorkArea) {
  // 144 dpi is 1.5 times 96: 560 becomes 840, 54 becomes 81, the margin of 12 becomes 18, and the
  // left edge is (1920 - 840) / 2 = 540.
  setRootText(XA_RESOURCE_MANAGER, "Xft.antialias:\t1\nXft.dpi:\t144\n");
  ASSERT_EQ(td_notice_show(), 0u);
  EXPECT_TRUE(eventually([&] { return barBox() == Box{540, 18, 840, 81}; })) << describe(barBox());

  // Back to 96 while it is up.
  setRootText(XA_RESOURCE_MANAGER, "Xft.dpi:\t96\n");
  EXPECT_TRUE(eventually([&] { return barBox() == Box{680, 12, 560, 54}; })) << describe(barBox());

  // A narrow work area (a panel on the left) moves and narrows it.
  setWorkarea(100, 30, 500, 1050);
  EXPECT_TRUE(eventually([&] { return barBox() == Box{112, 42, 476, 54}; })) << describe(barBox());
}

TEST_F(X11NoticeTest, OddPropertiesAreBoundedOrIgnored) {
  struct Case {
    const char* name;
    std::string resources;
    std::vector<long> workarea;  // empty: none
    Box want;
  };
  // At 1000 dpi the scale is about 10.42: the margin becomes 125 and the height 562.5, rounded to
  // 563. The width would be about 5833 and is held to 1920 - 2 * 125 = 1670. The rows that expect
  // 680, 12, 560, 54 are those where the property has no effect.
  const Case cases[] = {
      {"largest dpi taken", "Xft.dpi: 1000\n", {}, {125, 125, 1670, 563}},
      {"dpi past the largest: the screen's", "Xft.dpi: 1001\n", {}, {680, 12, 560, 54}},
      {"dpi below the smallest: the screen's", "Xft.dpi: 23\n", {}, {680, 12, 560, 54}},
      {"not a resource of its own", "XXft.dpi: 144\nfoo.Xft.dpi: 144\n", {}, {680, 12, 560, 54}},
      {"second line counts", "Xft.antialias: 1\nXft.dpi: 144\n", {}, {540, 18, 840, 81}},
      {"work area past the screen", "", {0, 0, 4294967295L, 4294967295L}, {680, 12, 560, 54}},
      {"work area off the display", "", {5000, 0, 100, 100}, {680, 12, 560, 54}},
      {"work area too short", "", {0, 0, 1920}, {680, 12, 560, 54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or deletes both properties, so nothing carries over from the case before.
    if (c.resources.empty()) {
      XDeleteProperty(peer, root, XA_RESOURCE_MANAGER);
    } else {
      setRootText(XA_RESOURCE_MANAGER, c.resources);
    }
    Atom workarea = XInternAtom(peer, "_NET_WORKAREA", False);
    if (c.workarea.empty()) {
      XDeleteProperty(peer, root, workarea);
    } else {
      XChangeProperty(peer, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.workarea.data()), static_cast<int>(c.workarea.size()));
    }
    // The notice reads the properties over its own connection, so the server must have handled
    // these changes before the bar is shown.
    XSync(peer, False);
    ASSERT_EQ(td_notice_show(), 0u);
    EXPECT_TRUE(eventually([&] { return barBox() == c.want; })) << describe(barBox());
    td_notice_hide();
  }
}

TEST_F(X11NoticeTest, WithoutAnXServerShowFails) {
  setenv("DISPLAY", ":64999", 1);  // nothing listens there
  uint32_t code = td_notice_show();
  // Put back before the checks, since the last one shows the notice again and later tests rely on
  // DISPLAY too.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  EXPECT_EQ(code, static_cast<uint32_t>(TD_ERROR_GEN_FAILURE));
  EXPECT_EQ(td_notice_visible(), 0);
  EXPECT_EQ(td_notice_owner_control(1, 0), 0);
  EXPECT_EQ(td_notice_show(), 0u) << "and works again once there is one";
}

TEST_F(X11NoticeTest, ALongTitleEndsBeforeTheButton) {
  setWorkarea(0, 0, 300, 1080);  // a bar of 276: the title gets 122 pixels
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(eventually([&] { return barBox() == Box{12, 12, 276, 54}; })) << describe(barBox());
  ASSERT_TRUE(eventually([&] { return pixel(12 + 8, 12 + 27) == kNoticeFill; }));
  // Between the title's end (156) and the button (168) nothing is written.
  for (int x = 12 + 156; x < 12 + 168; x++) {
    for (int y = 12 + 7; y < 12 + 27; y++) ASSERT_EQ(pixel(x, y), kNoticeFill) << x << "," << y;
  }
}

// Another X client does what any client may to another's window. While it
// holds the server, the bar can't be put back: the notice reads as not seen.
// Once it lets go, the bar is back where it was, on top, and seen again.
TEST_F(X11NoticeTest, ABarAnotherClientHidesIsPutBackAndNotSeenMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Window bar, Window other)> hide;
  };
  const Case cases[] = {
      {"unmaps it", [&](Window bar, Window) { XUnmapWindow(peer, bar); }},
      {"destroys it", [&](Window bar, Window) { XDestroyWindow(peer, bar); }},
      {"moves it off the screen", [&](Window bar, Window) { XMoveWindow(peer, bar, -5000, -5000); }},
      {"covers it", [&](Window, Window other) { XMapRaised(peer, other); }},
      {"puts it into a window of its own", [&](Window bar, Window other) { XReparentWindow(peer, bar, other, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(td_notice_show(), 0u);
    ASSERT_TRUE(eventually([&] { return barBox() == Box{680, 12, 560, 54}; })) << describe(barBox());
    EXPECT_EQ(td_notice_seen(), 1);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = WhitePixel(peer, DefaultScreen(peer));
    // Created but not mapped. Only the covering case maps it, so in the reparenting case the bar
    // is out of sight because its new parent is unmapped.
    Window other = XCreateWindow(peer, root, 600, 0, 800, 120, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
    // Until the ungrab the server handles only this connection's requests. The td_notice_seen and
    // td_notice_visible calls in between must answer without waiting for the server, or this
    // thread would never get to release it.
    XGrabServer(peer);
    c.hide(bar(), other);
    XSync(peer, False);
    EXPECT_TRUE(eventually([] { return td_notice_seen() == 0; }));
    EXPECT_EQ(td_notice_visible(), 1) << "still up: only out of sight";
    XUngrabServer(peer);
    XSync(peer, False);
    // bar() is looked up afresh on each poll, so a replacement window with a new id counts, as the
    // destroying case needs.
    EXPECT_TRUE(eventually([&] { return barBox() == Box{680, 12, 560, 54}; })) << describe(barBox());
    EXPECT_TRUE(eventually([&] { return topmost(bar()); }));
    EXPECT_TRUE(eventually([] { return td_notice_seen() == 1; }));
    EXPECT_TRUE(eventually([&] { return pixel(680 + 8, 12 + 27) == kNoticeFill; }));
    // Destroying a window destroys its children too; the checks above have already found the bar
    // back under the root, so it isn't lost with this one.
    XDestroyWindow(peer, other);
    XSync(peer, False);
    td_notice_hide();
  }
}

}  // namespace
}  // namespace td
