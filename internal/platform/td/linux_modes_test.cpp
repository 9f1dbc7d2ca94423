// The X11 backing's display modes: the arithmetic on its own, then what a
// private Xvfb offers (one mode, its screen size, without timings: it lists
// no other and adds none, so no real switch can be made there).
#include "internal/platform/td/linux_modes.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

#include "internal/platform/td/td.h"
#include "internal/platform/td/xvfb.h"

namespace td {
namespace {

// With 2200 x 1125 totals, 148500000 / 2475000 gives exactly 60. The interlaced case has half that
// clock, so 74250000 / 2475000 = 30 is doubled to 60, and the double-scan one comes to about 60.3,
// halved to 30. A zero clock or total has to give 0 without a division, and so does a rate too
// large to be one.
TEST(RefreshOfTest, FromTheDotClockAndTotals) {
  struct Case {
    unsigned long clock;
    unsigned h, v;
    unsigned long flags;
    int want;
  } cases[] = {
      {148500000, 2200, 1125, 0, 60},
      {148352000, 2200, 1125, 0, 60},  // 59.94
      {74250000, 2200, 1125, RR_Interlace, 60},
      {65000000, 1344, 806, 0, 60},
      {40000000, 1056, 628, RR_DoubleScan, 30},
      {0, 2200, 1125, 0, 0},  // Xvfb gives no timings
      {148500000, 0, 1125, 0, 0},
      {148500000, 2200, 0, 0, 0},
      {~0UL, 1, 1, 0, 0},  // nonsense from the server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock << " " << c.h << "x" << c.v);
    EXPECT_EQ(x11::RefreshOf(c.clock, c.h, c.v, c.flags), c.want);
  }
}

// The wanted `during` takes the larger of old and new in each direction: from 1024x768 to 1280x720
// it is 1280x768, and only then does the height drop to 720. The 4000x3000 screen is larger than
// its 1920x1080 layout, so it stays as it is.
TEST(PlanScreenTest, GrowsForTheChangeAndFitsAScreenThatFitted) {
  using x11::Size;
  // Two cases reach these bounds: a 160x100 layout is raised to 320x200, and one 8200 wide is
  // refused because it exceeds 8192.
  const Size min{320, 200}, max{8192, 8192};
  struct Case {
    const char* name;
    Size screen;
    std::vector<Rect> before, after;
    std::optional<x11::ScreenPlan> want;
  } cases[] = {
      {"larger: grown first", {1024, 768}, {{0, 0, 1024, 768}}, {{0, 0, 1920, 1080}},
       x11::ScreenPlan{{1920, 1080}, {1920, 1080}}},
      {"smaller: fitted after", {1920, 1080}, {{0, 0, 1920, 1080}}, {{0, 0, 1024, 768}},
       x11::ScreenPlan{{1920, 1080}, {1024, 768}}},
      {"wider but lower", {1024, 768}, {{0, 0, 1024, 768}}, {{0, 0, 1280, 720}},
       x11::ScreenPlan{{1280, 768}, {1280, 720}}},
      {"a display to the right keeps its place", {3200, 1080},
       {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}, {{0, 0, 1024, 768}, {1920, 0, 3200, 1024}},
       x11::ScreenPlan{{3200, 1080}, {3200, 1024}}},
      {"a larger framebuffer is kept", {4000, 3000}, {{0, 0, 1920, 1080}}, {{0, 0, 1024, 768}},
       x11::ScreenPlan{{4000, 3000}, {4000, 3000}}},
      {"no smaller than the server allows", {640, 480}, {{0, 0, 640, 480}}, {{0, 0, 160, 100}},
       x11::ScreenPlan{{640, 480}, {320, 200}}},
      {"beyond the largest screen", {1024, 768}, {{0, 0, 1024, 768}}, {{0, 0, 8200, 768}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One comparison covers both sizes and the refusal, since an empty optional equals only
    // another empty one.
    EXPECT_EQ(x11::PlanScreen(c.screen, min, max, c.before, c.after), c.want);
  }
}

// One Xvfb for the rest, with a client of the test's own.
class XvfbModesTest : public testing::Test {
 protected:
  static constexpr int kWidth = 1024, kHeight = 768;
  static void SetUpTestSuite() {
    // Xlib wants this before any other of its calls in the process when more than one thread may
    // use it.
    XInitThreads();
    xvfb = new Xvfb(kWidth, kHeight);
    // The last argument replaces a DISPLAY that is already set, so the tests open the private
    // server and not the user's own screen.
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    // A skip here still runs TearDown, which is why that checks `dpy` before using it.
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    State().Reset();
    dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    // The records below name `outputs[0]`, so the tests rest on there being exactly one output.
    ASSERT_TRUE(res && res->noutput == 1);
    output = res->outputs[0];
    XRRFreeScreenResources(res);
    atom = XInternAtom(dpy, "_TAVILO_SAVED_MODE", False);
  }
  void TearDown() override {
    if (!dpy) return;
    // The server outlives the single test, so a record left here would be read by the next one.
    // Closing the connection sends the deletion on.
    XDeleteProperty(dpy, root, atom);
    XCloseDisplay(dpy);
  }
  // A record on the root window, as another client (or an earlier run) left it.
  void record(Atom type, int format, std::vector<long> values) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the values go
    // in as they are. Format 8 needs them packed one to a byte. The element count is the same
    // either way.
    std::vector<unsigned char> bytes;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(values.data());
    if (format == 8) {
      for (long v : values) bytes.push_back(static_cast<unsigned char>(v));
      data = bytes.data();
    }
    XChangeProperty(dpy, root, atom, type, format, PropModeReplace, data, static_cast<int>(values.size()));
    // The code under test may read over another connection, so the server must have handled the
    // change before this returns.
    XSync(dpy, False);
  }
  // Asks for any type, so even a malformed record counts. The server answers with type None only
  // when the property doesn't exist.
  bool recorded() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, root, atom, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return type != None;
  }
  static Xvfb* xvfb;
  ::Display* dpy = nullptr;
  Window root = 0;
  RROutput output = 0;
  Atom atom = 0;
};
Xvfb* XvfbModesTest::xvfb = nullptr;

TEST_F(XvfbModesTest, TheScreenSizeIsTheOneModeAndItIsInEffect) {
  int32_t buf[3 * 4];
  ASSERT_EQ(td_display_modes(buf, 4), 1);
  EXPECT_EQ(std::vector<int32_t>(buf, buf + 3), (std::vector<int32_t>{kWidth, kHeight, 0}));
  // The refresh starts at -1 so that the 0 checked below must have been written by the call.
  int32_t w = 0, h = 0, r = -1;
  ASSERT_EQ(td_current_display_mode(&w, &h, &r), 0u);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(td_display_resized(), 0);
}

TEST_F(XvfbModesTest, SwitchingToTheModeInEffectChangesNothingAndLeavesNoRecord) {
  EXPECT_EQ(td_resize_display_mode(kWidth, kHeight, 0), 0u);
  // The second call would show up anything the first had left behind.
  EXPECT_EQ(td_resize_display_mode(kWidth, kHeight, 0), 0u);
  EXPECT_FALSE(recorded());
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), kWidth);
}

TEST_F(XvfbModesTest, AModeTheOutputDoesNotListIsNotSwitchedTo) {
  // Known to the server, but Xvfb refuses to add it to its output.
  XRRModeInfo info{};
  char name[] = "800x600_test";
  info.name = name;
  info.nameLength = sizeof name - 1;
  info.width = 800;
  info.height = 600;
  // 40000000 / (1056 * 628) is about 60.3, which rounds to the 60 asked for below. The request
  // matches the created mode in size and refresh, and fails only because the output doesn't list
  // it.
  info.hTotal = 1056;
  info.vTotal = 628;
  info.dotClock = 40000000;
  RRMode mode = XRRCreateMode(dpy, root, &info);
  XSync(dpy, False);
  EXPECT_EQ(td_resize_display_mode(800, 600, 60), 50u);
  EXPECT_EQ(td_resize_display_mode(kWidth, kHeight, 60), 50u) << "the one mode has no refresh";
  EXPECT_FALSE(recorded());
  // The later tests share this server, so the mode must not stay on it.
  XRRDestroyMode(dpy, mode);
  XSync(dpy, False);
}

TEST_F(XvfbModesTest, OnlyAWellFormedRecordOfThisOutputCounts) {
  // A well-formed record of this output is read back, wherever it came from;
  // the one mode it names is in effect, so nothing is to be restored.
  record(XA_INTEGER, 32, {static_cast<long>(output), kWidth, kHeight, 0});
  BackingModeState b;
  ASSERT_TRUE(BackingModes(b));
  EXPECT_EQ(b.saved, (Mode{kWidth, kHeight, 0, 32}));
  EXPECT_EQ(td_display_resized(), 0);

  // Each case departs from the accepted record in its output, type, format, length or a value out
  // of range. None may be read as a saved mode, and restoring must then succeed without doing
  // anything.
  struct Case {
    const char* name;
    Atom type;
    int format;
    std::vector<long> values;
  } cases[] = {
      {"another output", XA_INTEGER, 32, {static_cast<long>(output) + 1, kWidth, kHeight, 0}},
      {"bytes", XA_INTEGER, 8, {1, 2, 3, 4}},
      {"a string", XA_STRING, 32, {static_cast<long>(output), kWidth, kHeight, 0}},
      {"too short", XA_INTEGER, 32, {static_cast<long>(output), kWidth, kHeight}},
      {"too long", XA_INTEGER, 32, {static_cast<long>(output), kWidth, kHeight, 0, 0}},
      {"a negative width", XA_INTEGER, 32, {static_cast<long>(output), -kWidth, kHeight, 0}},
      {"a huge height", XA_INTEGER, 32, {static_cast<long>(output), kWidth, 1 << 20, 0}},
      {"a huge refresh", XA_INTEGER, 32, {static_cast<long>(output), kWidth, kHeight, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.type, c.format, c.values);
    ASSERT_TRUE(BackingModes(b));
    EXPECT_EQ(b.saved, std::nullopt);
    EXPECT_EQ(td_display_resized(), 0);
    EXPECT_EQ(td_restore_display_mode(), 0u);
  }
}

// This record is well formed and names the right output, but the output lists only 1024x768
// without a refresh. Such a record must not count as a change to undo, and restoring still reports
// success.
TEST_F(XvfbModesTest, ARecordOfAModeTheOutputLostIsStale) {
  record(XA_INTEGER, 32, {static_cast<long>(output), 1920, 1080, 60});
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), kWidth);
}

}  // namespace
}  // namespace td
