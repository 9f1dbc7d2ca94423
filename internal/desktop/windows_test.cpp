// The Windows desktop over the scripted td backing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/desktop/windows_internal.h"
#include "internal/platform/td/fake_td.h"

#include <thread>

namespace desktop {
namespace {

using td::fake::Acquire;

std::vector<uint8_t> solid(int w, int h, uint8_t v) { return std::vector<uint8_t>(w * h * 4, v); }

td::FakeDisplay display(std::string device, int x, int width, int height, std::string name = "") {
  td::FakeDisplay d;
  d.device = std::move(device);
  d.name = std::move(name);
  d.x = x;
  d.width = width;
  d.height = height;
  return d;
}

// The td backing is process-wide state, so it is reset both before and after a test. The displays
// sit side by side: 8x4 at x 0 and 6x4 at x 8. TearDown closes the desktop before the reset, while
// the state it was opened on is still there.
class WindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    td::fake::Reset();
    td::State().SetClock(&clock);
    td::State().SetDisplays({display("\\\\.\\DISPLAY1", 0, 8, 4, "Main"),
                             display("\\\\.\\DISPLAY2", 8, 6, 4)});
  }
  void TearDown() override {
    if (desk) desk->Close();
    td::fake::Reset();
  }
  // The sleep callback advances the fake clock instead of blocking, so paced waits take no real
  // time yet still move the time the desktop reads. The fixture owns the desktop; the returned
  // reference dies with `desk`.
  windows& open() {
    auto d = OpenWindows({&clock, [this](std::chrono::nanoseconds n) { clock.Advance(n); }});
    EXPECT_TRUE(d.ok());
    desk = std::move(*d);
    return dynamic_cast<windows&>(*desk);
  }
  base::FakeClock clock;
  std::unique_ptr<Desktop> desk;
};

const int kDisplay1 = td::DisplayID(u"\\\\.\\DISPLAY1");
const int kDisplay2 = td::DisplayID(u"\\\\.\\DISPLAY2");

// The ids are pinned as literals because kDisplay1 and kDisplay2 are computed by the same function
// and would silently follow a change to the hash.
TEST(DisplayIDTest, FnvOverUtf16Units) {
  EXPECT_EQ(td::DisplayID(u"\\\\.\\DISPLAY1"), 1082140586);
  EXPECT_EQ(td::DisplayID(u"\\\\.\\DISPLAY2"), 1065362967);
  EXPECT_EQ(td::DisplayID(u""), 18652613);
}

TEST(RotateTest, AllFourOnATwoByThreePicture) {
  // A 2 wide, 3 tall texture; each pixel's first byte is its index.
  std::vector<uint8_t> src(2 * 3 * 4);
  for (int i = 0; i < 6; i++) src[i * 4] = static_cast<uint8_t>(i);
  // Each order lists the destination row by row. The source rows are 0 1, 2 3 and 4 5; rotation 2
  // reads the left column upwards for its first row (4 2 0), a clockwise quarter turn, and
  // rotation 4 reads the right column downwards (1 3 5), the opposite turn. Rotation 3 is a half
  // turn.
  struct Case {
    int rotation;
    std::vector<int> order;  // source index of each destination pixel
  } cases[] = {{1, {0, 1, 2, 3, 4, 5}},
               {3, {5, 4, 3, 2, 1, 0}},
               {2, {4, 2, 0, 5, 3, 1}},   // 3 wide, 2 tall
               {4, {1, 3, 5, 0, 2, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    std::vector<uint8_t> dst(src.size());
    // The 8 is the source's row pitch in bytes: 2 pixels of 4 bytes.
    td::RotateCopy(src.data(), 8, 2, 3, c.rotation, dst.data());
    std::vector<int> got;
    for (int i = 0; i < 6; i++) got.push_back(dst[i * 4]);
    EXPECT_EQ(got, c.order);
  }
}

TEST_F(WindowsTest, OpenSelectsTheMainDisplayAndNamesTheUnnamedOne) {
  windows& w = open();
  std::vector<Display> list = w.Displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Main");
  EXPECT_EQ(list[1].Name, "\\\\.\\DISPLAY2");  // the device name stands in for a description
  EXPECT_EQ(w.SelectedDisplay().ID, kDisplay1);
  EXPECT_EQ(w.Screen(), (desktop::Screen{8, 4, "Main", false, 1}));
  Capabilities caps = w.Capabilities();
  EXPECT_TRUE(caps.Screen && caps.Input && caps.TypesText);
  // No display modes are scripted in this test, so there is nothing to switch to.
  EXPECT_FALSE(caps.Resizable);
  EXPECT_EQ(caps.Server, "scripted frames");
}

// The primary flag decides, not the position: the display at x 8 is main here although another one
// starts at x 0.
TEST_F(WindowsTest, ADisplayTheSystemCallsPrimaryIsMainWhereverItIs) {
  td::FakeDisplay right = display("\\\\.\\DISPLAY2", 8, 6, 4, "Right");
  right.primary = true;
  td::FakeDisplay left = display("\\\\.\\DISPLAY1", 0, 8, 4, "Left");
  left.primary = false;
  td::State().SetDisplays({left, right});
  windows& w = open();
  std::vector<Display> list = w.Displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].IsMain);
  EXPECT_TRUE(list[1].IsMain);
  EXPECT_EQ(w.SelectedDisplay().ID, kDisplay2);
  EXPECT_EQ(w.Screen().Width, 6);
}

TEST_F(WindowsTest, UnpluggingTheSelectedDisplayFallsBackToTheMainOne) {
  windows& w = open();
  ASSERT_FALSE(w.SelectDisplay(kDisplay2));
  EXPECT_EQ(w.Screen().Width, 6);
  ASSERT_FALSE(w.Key("KeyA", true, {}));
  // Drops the recorded press of KeyA, so the events taken after the unplugging hold nothing but
  // its release.
  td::fake::TakeEvents();

  // An unknown id is refused without disturbing the current selection.
  EXPECT_EQ(w.SelectDisplay(7).Text(), "display 7 is unavailable");
  EXPECT_EQ(w.SelectedDisplay().ID, kDisplay2);

  td::State().SetDisplays({display("\\\\.\\DISPLAY1", 0, 8, 4, "Main")});
  // Listing the displays is the step that notices the loss: it moves the selection to the main
  // display, sets the notice and releases held keys. The result itself isn't needed.
  w.Displays();
  EXPECT_EQ(w.SelectedDisplay().ID, kDisplay1);
  EXPECT_EQ(w.DisplayNotice(), "display-disconnected");
  auto events = td::fake::TakeEvents();  // the held KeyA is released
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scan, 0x1E);
  EXPECT_TRUE(events[0].flags & TD_KEYEVENTF_KEYUP);
  w.Displays();
  EXPECT_EQ(w.DisplayNotice(), "display-disconnected");  // only SelectDisplay clears it
  ASSERT_FALSE(w.SelectDisplay(kDisplay1));
  EXPECT_EQ(w.DisplayNotice(), "");
}

TEST_F(WindowsTest, DamageIsClampedAndTheLastPictureSurvivesAFailure) {
  windows& w = open();  // the opening probe finds nothing scripted
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 1)});
  EXPECT_EQ(w.TakeDamage(), 1.0);  // a fresh duplication counts as all changed
  // Without metadata there are no rectangles to measure, so the result is the smallest nonzero
  // damage rather than 0, which would read as no new picture.
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 2), .metadata = false});
  EXPECT_EQ(w.TakeDamage(), 0.000001);  // a new picture always reports a change
  // The move and the dirty rectangle each cover all 32 pixels, giving 64 / 32 = 2 before the cap.
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 3),
                       .moves = {{0, 0, 8, 4}}, .dirty = {{0, 0, 8, 4}}});
  EXPECT_EQ(w.TakeDamage(), 1.0);  // overlaps count twice, capped
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 4), .dirty = {{0, 0, 2, 2}}});
  // A 2x2 rectangle is 4 of the display's 8 * 4 = 32 pixels.
  EXPECT_DOUBLE_EQ(w.TakeDamage(), 4.0 / 32);
  EXPECT_EQ(w.TakeDamage(), 0);  // nothing new

  // Losing access ends the duplication but not the picture: Capture afterwards still returns the
  // frame filled with 4, the last one delivered.
  td::fake::PushFrame({.result = TD_DXGI_ERROR_ACCESS_LOST});
  EXPECT_EQ(w.TakeDamage(), 0);
  auto f = w.Capture();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->Pix[0], 4);  // the staged picture became the cached one
  EXPECT_EQ(f->Stride, 32);

  // A failed creation closes the gate for 250 ms without touching the source.
  td::fake::SetOpenFailure(static_cast<int32_t>(0x80004005));
  int opened = td::fake::SourcesOpened();
  // The first call tries to open a source and fails; the second falls inside the closed gate and
  // makes no attempt, hence exactly one more source opened.
  EXPECT_EQ(w.TakeDamage(), 0);
  EXPECT_EQ(w.TakeDamage(), 0);
  EXPECT_EQ(td::fake::SourcesOpened(), opened + 1);
  td::fake::SetOpenFailure(0);
  // One millisecond past the gate, so the next call may open a source again. That new duplication
  // counts as all changed.
  clock.Advance(std::chrono::milliseconds(251));
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 5)});
  EXPECT_EQ(w.TakeDamage(), 1.0);
  EXPECT_EQ(w.Capture()->Pix[0], 5);
}

TEST_F(WindowsTest, CaptureErrors) {
  windows& w = open();
  // With nothing scripted, the single wait for a first picture ends empty, and that is an error of
  // its own rather than an empty frame.
  EXPECT_EQ(w.Capture().error().Text(), "capture: no image yet");
  td::fake::PushFrame({.result = static_cast<int32_t>(0x887A0001)});
  // TakeDamage returns no error; it stores the failure, and Capture reports it while there is no
  // picture to fall back on.
  w.TakeDamage();
  EXPECT_EQ(w.Capture().error().Text(), "capture: HRESULT 0x887A0001");
  // A switch of the input desktop makes the duplication inaccessible.
  td::State().SetInputDesktop("Winlogon");
  w.TakeDamage();
  EXPECT_EQ(w.Capture().error().Text(), "capture: HRESULT 0x80070005");
  w.Close();
  EXPECT_EQ(w.Capture().error().Text(), "desktop closed");
  EXPECT_EQ(w.TakeDamage(), 0);
  // After Close the capabilities equal a default record apart from the session, so nothing is
  // offered any more.
  EXPECT_EQ(w.Capabilities(), Capabilities{.Session = "none"});
}

TEST_F(WindowsTest, CaptureWaitsForAFirstPicture) {
  windows& w = open();
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 9)});
  auto f = w.Capture();  // no TakeDamage before it
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Width, 8);
  // Byte 31 is the last of the first row, as a row is 8 * 4 = 32 bytes.
  EXPECT_EQ(f->Pix[31], 9);
}

// The display is 2 wide and 4 tall as seen, while its texture arrives unturned at 4 wide and 2
// tall. Both Capture and CaptureView must swap the sizes and move the pixels.
TEST_F(WindowsTest, ARotatedDisplayIsCapturedUpright) {
  td::FakeDisplay d = display("\\\\.\\DISPLAY1", 0, 2, 4);
  d.rotation = 90;
  td::State().SetDisplays({d});
  windows& w = open();
  std::vector<uint8_t> tex(4 * 2 * 4);  // the texture is 4 wide, 2 tall
  tex[0] = 7;                           // its top left corner
  td::fake::PushFrame({.width = 4, .height = 2, .pixels = tex});
  w.TakeDamage();
  auto f = w.Capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Width, 2);
  EXPECT_EQ(f->Height, 4);
  // Row 0, column 1 in a picture 2 wide is pixel 1, so its first byte is at offset 4.
  EXPECT_EQ(f->Pix[(0 * 2 + 1) * 4], 7);  // now the top right corner
  // The view can't show the texture in place: it is the turned copy.
  auto v = w.CaptureView();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Width, 2);
  EXPECT_EQ(v->Stride, 8);
  EXPECT_EQ(v->Pix[(0 * 2 + 1) * 4], 7);
}

TEST_F(WindowsTest, TheViewIsThePictureInPlace) {
  windows& w = open();
  EXPECT_EQ(w.CaptureView().error().Text(), "capture: no image yet");
  std::vector<uint8_t> tex(8 * 4 * 4);
  // The 8 * 4 * 4 = 128 bytes all get different values, so a shifted or swapped row can't pass the
  // comparison.
  for (size_t i = 0; i < tex.size(); i++) tex[i] = uint8_t(i);
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = tex});
  w.TakeDamage();
  auto v = w.CaptureView();
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Width, 8);
  EXPECT_EQ(v->Height, 4);
  // The stride belongs to the staged picture and may exceed the 32 bytes of a row. The last row
  // carries no padding, so the span is three full strides plus 32 bytes; code walking the view
  // must not read a full stride there.
  ASSERT_EQ(v->Pix.size(), size_t(v->Stride) * 3 + 32);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 32; x++) ASSERT_EQ(v->Pix[size_t(y) * v->Stride + x], tex[size_t(y) * 32 + x]);
  }
  // Capture's copy is another buffer with the same bytes.
  auto f = w.Capture();
  ASSERT_TRUE(f.ok());
  EXPECT_NE(f->Pix.data(), v->Pix.data());
  EXPECT_TRUE(std::equal(f->Pix.begin(), f->Pix.end(), tex.begin()));
  w.Close();
  EXPECT_EQ(w.CaptureView().error().Text(), "desktop closed");
}

// Screen already describes the 6 wide display after the selection, but Capture goes on returning
// the cached 8 wide picture until a frame of the new display is staged. The first such frame
// counts as all changed.
TEST_F(WindowsTest, AfterSelectingCaptureKeepsThePreviousPictureUntilTheNewDisplayDelivers) {
  windows& w = open();
  td::fake::PushFrame({.width = 8, .height = 4, .pixels = solid(8, 4, 1)});
  w.TakeDamage();
  ASSERT_FALSE(w.SelectDisplay(kDisplay2));
  auto f = w.Capture();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->Width, 8);  // callers size from the frame, not from Screen
  td::fake::PushFrame({.width = 6, .height = 4, .pixels = solid(6, 4, 2)});
  EXPECT_EQ(w.TakeDamage(), 1.0);
  EXPECT_EQ(w.Capture()->Width, 6);
}

// The lock is looked up on each Capabilities call, so the answer changes both ways on the same
// open desktop.
TEST_F(WindowsTest, CapabilitiesFollowTheLockWithoutReopening) {
  windows& w = open();
  td::State().SetLocked(true);
  Capabilities locked = w.Capabilities();
  EXPECT_FALSE(locked.Screen);
  EXPECT_FALSE(locked.Input);
  EXPECT_EQ(locked.Problem, "This PC is locked. Sign in to Windows on it, and Tavilo can show it again.");
  td::State().SetLocked(false);
  EXPECT_TRUE(w.Capabilities().Screen);
}

TEST_F(WindowsTest, AFailedProbeTurnsTheScreenOffForGood) {
  // Queued before open() so that the opening probe itself receives the failure.
  td::fake::PushFrame({.result = static_cast<int32_t>(0x887A0001)});
  windows& w = open();
  EXPECT_FALSE(w.Capabilities().Screen);
  td::fake::Reset();
  // A clipboard that can't start doesn't fail the opening; the error appears later, when
  // SetClipboard is called.
  td::fake::SetClipboardStartFailure(true);
  // Access denied at the probe is expected on another desktop: screen stays on.
  td::State().SetInputDesktop("Winlogon");
  auto d = OpenWindows({&clock, nullptr});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Capabilities().Screen);
  EXPECT_EQ((*d)->SetClipboard("x").Text(), "no clipboard");
  (*d)->Close();
}

// The variable is set before the test opens its desktop, which puts that desktop in console-host
// mode. It is cleared again because the environment outlives the test and would switch later tests
// in the process as well.
class ConsoleHostTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    setenv("TAVILO_CONSOLE_HOST", "1", 1);
  }
  void TearDown() override {
    unsetenv("TAVILO_CONSOLE_HOST");
    WindowsTest::TearDown();
  }
};

TEST_F(ConsoleHostTest, GrabsCompareWholeAndFailuresStick) {
  windows& w = open();
  td::fake::SetScreen(8, 4, solid(8, 4, 1));
  EXPECT_EQ(w.TakeDamage(), 0.000001);  // the first grab is a change
  EXPECT_EQ(w.TakeDamage(), 0);
  auto f = w.Capture();
  ASSERT_TRUE(f.ok());
  // A writable Capture sets recheck, so the next refresh grabs whole and compares. The 99 differs
  // from the screen's 1, which counts as a change; after that the pair matches the screen again
  // and the damage is 0.
  f->Pix[0] = 99;  // the caller may draw into its frame
  td::fake::SetScreen(8, 4, solid(8, 4, 1));
  EXPECT_EQ(w.TakeDamage(), 0.000001);  // our own drawing counts as a change once
  EXPECT_EQ(w.TakeDamage(), 0);
  td::fake::SetGdiFailure(6);
  // A failed grab reports full damage, and Capture returns the stored error instead of the old
  // picture.
  EXPECT_EQ(w.TakeDamage(), 1);
  EXPECT_EQ(w.Capture().error().Text(), "secure desktop capture: Windows error 6");
  td::fake::SetGdiFailure(0);
  // The screen still matches the picture held from before the failure, so recovery clears the
  // error without reporting a change.
  EXPECT_EQ(w.TakeDamage(), 0);
  EXPECT_TRUE(w.Capture().ok());
  // A selection invalidates the pair: the next Capture grabs afresh.
  int grabs = td::fake::GdiCaptures();
  // The selected display is the same 4 rows high, but invalidation alone is enough to force the
  // one extra grab counted below.
  ASSERT_FALSE(w.SelectDisplay(kDisplay2));
  ASSERT_TRUE(w.Capture().ok());
  EXPECT_EQ(td::fake::GdiCaptures(), grabs + 1);
}

// For 1500x1000, 1920x1080 scores 50000 + 200000 = 250000 and beats the nearer 1600x900, whose 100
// missing rows cost 1000000 by themselves. The two 1366x768 modes both score 0, so the higher
// refresh decides. The last two cases have no usable mode: an odd width, a refresh of 0 and a
// height below 400 are all filtered out, even where the size matches the request exactly.
TEST(SelectPhysicalModeTest, Scores) {
  std::vector<physicalMode> four = {{800, 600, 60}, {1024, 768, 60}, {1280, 720, 60}, {1920, 1080, 60}};
  struct Case {
    std::vector<physicalMode> modes;
    int w, h;
    std::optional<physicalMode> want;
  } cases[] = {
      {four, 1000, 700, physicalMode{1024, 768, 60}},
      {{{1280, 1024, 60}, {1600, 900, 60}, {1920, 1080, 60}}, 1500, 1000, physicalMode{1920, 1080, 60}},
      {{{1366, 768, 60}, {1366, 768, 75}}, 1366, 768, physicalMode{1366, 768, 75}},
      {{{1365, 768, 60}, {1920, 1080, 0}}, 1365, 768, std::nullopt},
      {{{640, 398, 60}}, 640, 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(selectPhysicalMode(c.modes, c.w, c.h), c.want);
  }
}

TEST_F(WindowsTest, ResizeAndRestore) {
  td::State().SetModes({{800, 600, 60, 32}, {1024, 768, 60, 32}, {1280, 720, 60, 16}}, {800, 600, 60, 32});
  td::State().SetDisplays({display("\\\\.\\DISPLAY1", 0, 800, 600), display("\\\\.\\DISPLAY2", 800, 640, 480)});
  windows& w = open();
  EXPECT_TRUE(w.Capabilities().Resizable);
  ASSERT_FALSE(w.Resize(800, 600));  // already in effect: no switch, still marked
  EXPECT_TRUE(w.Screen().Resized);
  // The native layer made no switch, so RestoreSize at this point would clear the flag and leave
  // the display alone.
  EXPECT_EQ(td_display_resized(), 0);
  ASSERT_FALSE(w.Resize(1000, 700));
  EXPECT_EQ(w.Screen(), (desktop::Screen{1024, 768, "\\\\.\\DISPLAY1", true, 1}));
  EXPECT_EQ(td_display_resized(), 1);
  ASSERT_FALSE(w.RestoreSize());
  EXPECT_FALSE(w.Screen().Resized);
  // The size comes from reading the mode back after the restore, not from a value remembered by
  // Resize.
  EXPECT_EQ(w.Screen().Width, 800);
  EXPECT_EQ(td_display_resized(), 0);

  // A refused switch returns before the screen size and the resized flag are touched, so both keep
  // describing the mode still in effect.
  td::State().SetModeRefusal(31);
  EXPECT_EQ(w.Resize(1024, 768).Text(),
            "set advertised display mode 1024x768: A device attached to the system is not functioning.");
  EXPECT_FALSE(w.Screen().Resized);
  ASSERT_FALSE(w.SelectDisplay(kDisplay2));
  EXPECT_EQ(w.Resize(1024, 768).Text(), "matched sizing is available only on the main display");
}

// Modes compare by width, height and refresh, so a second depth of the current mode is no
// alternative. 640x399 is one row below the minimum selectPhysicalMode accepts, so Resize could
// never pick it. A different refresh at the same size does count.
TEST_F(WindowsTest, ResizableWhenTheMainDisplayHasAnotherMode) {
  const td::Mode k768{1024, 768, 60, 32}, k1080{1920, 1080, 60, 32};
  struct Case {
    const char* name;
    std::vector<td::Mode> modes;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"only the one in effect", {k768}, false},
      {"the one in effect at another depth", {k768, {1024, 768, 60, 24}}, false},
      {"another too small to use", {k768, {640, 399, 60, 32}}, false},
      {"another size", {k768, k1080}, true},
      {"another refresh", {k768, {1024, 768, 75, 32}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td::fake::SetScreenModes(c.modes, k768);
    windows& w = open();
    EXPECT_EQ(w.Capabilities().Resizable, c.want);
    // Each case closes and drops its desktop before the next one scripts new modes; after the last
    // case TearDown finds `desk` null and skips its Close.
    desk->Close();
    desk.reset();
  }
}

// The screen's own modes, as on X: switched there, and the mode before the
// first switch is the one restored.
TEST_F(WindowsTest, ResizeAndRestoreOverTheScreensModes) {
  const td::Mode k768{1024, 768, 60, 32}, k1080{1920, 1080, 60, 32};
  td::fake::SetScreenModes({k1080, k768}, k1080);
  windows& w = open();
  EXPECT_TRUE(w.Capabilities().Resizable);
  // 1024x768 wins with 82342 against 507142 for 1920x1080, although both are large enough.
  ASSERT_FALSE(w.Resize(1000, 700));
  EXPECT_EQ(td::fake::ScreenModes().current, k768);
  EXPECT_TRUE(w.Screen().Resized);
  EXPECT_EQ(w.Screen().Width, 1024);
  ASSERT_FALSE(w.RestoreSize());
  EXPECT_EQ(td::fake::ScreenModes().current, k1080);
  EXPECT_EQ(w.Screen(), (desktop::Screen{1920, 1080, "Main", false, 1}));

  // Refused by the screen, or gone from its list by the time of the switch.
  struct Case {
    uint32_t failure;
    std::string want;
  } cases[] = {
      {31, "set advertised display mode 1024x768: A device attached to the system is not functioning."},
      {50, "set advertised display mode 1024x768: The request is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    td::fake::SetScreenModeFailure(c.failure);
    EXPECT_EQ(w.Resize(1000, 700).Text(), c.want);
    EXPECT_FALSE(w.Screen().Resized);
    EXPECT_EQ(w.Screen().Width, 1920);
    EXPECT_EQ(td::fake::ScreenModes().current, k1080);
    // A refused switch must leave no saved mode behind, or a later restore would act on a switch
    // that never happened.
    EXPECT_EQ(td::fake::ScreenModes().saved, std::nullopt);
  }
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

TEST_F(WindowsTest, AttachingTwiceKeepsOneHandleAndFollowsTheInputDesktop) {
  int before = td::OpenDesktopHandles();
  // A desktop is attached to a thread, so this runs on a thread of its own and leaves the test's
  // thread where it was.
  std::thread([&] {
    EXPECT_EQ(*AttachInputDesktop(), "Default");
    td::State().SetInputDesktop("Winlogon");
    EXPECT_EQ(*AttachInputDesktop(), "Winlogon");
    // The second attachment replaces the first one's handle, so two calls add one handle, not two.
    EXPECT_EQ(td::OpenDesktopHandles(), before + 1);
  }).join();
  EXPECT_TRUE(SessionUnlocked(-1));
  EXPECT_TRUE(SessionUnlocked(1));   // the same, by the number the owner helper asks with
  EXPECT_FALSE(SessionUnlocked(7));  // a session that doesn't exist
  td::State().SetLocked(true);
  EXPECT_FALSE(SessionUnlocked(-1));
  EXPECT_FALSE(SessionUnlocked(1));
}

TEST_F(WindowsTest, ABusyClipboardGivesUpAfterAboutTwoHundredMilliseconds) {
  windows& w = open();
  td::State().SetClipboardBusy(true);
  // Measured on the real clock, since the retries don't go through the fixture's sleep callback.
  // The bounds are loose around 200 ms to allow for a slow machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.SetClipboard("x").Text(), "set the clipboard: Access is denied.");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // A PNG above the limit is refused before the clipboard is even opened.
  td::State().SetClipboardBusy(false);
  // 16777217 is one byte more than 16 MiB (16 * 1024 * 1024 = 16777216), the smallest size that is
  // refused.
  std::vector<uint8_t> big(16777217), dib(124);
  td_clipboard* c = td_clipboard_new();
  // `after` starts at 7 so that the 0 checked below shows the refused call wrote it.
  uint32_t before = 0, after = 7;
  EXPECT_EQ(td_clipboard_set_image(c, big.data(), big.size(), dib.data(), dib.size(), &before, &after), 13u);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(td::fake::ClipboardPng().empty());
  td_clipboard_free(c);
}

}  // namespace
}  // namespace desktop
