// The Windows desktop over the X11 backing, against a private Xvfb and small
// X clients of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include "internal/desktop/windows.h"
#include "internal/platform/td/windows_state.h"
#include "internal/platform/td/xvfb.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 480;

// A client with one window covering the screen.
class Client {
 public:
  Client() {
    for (int i = 0; i < 20 && !dpy_; i++) {
      dpy_ = XOpenDisplay(nullptr);
      if (!dpy_) std::this_thread::sleep_for(50ms);
    }
    if (!dpy_) return;
    int s = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, kWidth, kHeight, 0, 0,
                               BlackPixel(dpy_, s));
    XSelectInput(dpy_, win_, KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                 ExposureMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XSync(dpy_, False);
  }
  ~Client() {
    if (!dpy_) return;
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  ::Display* dpy() { return dpy_; }
  Window win() const { return win_; }

  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, win_, gc_, x, y, w, h);
    XSync(dpy_, False);
  }

  // Events of `type` that arrive within `wait`, stopping after `count`;
  // events of other types are dropped.
  std::vector<XEvent> Take(int type, size_t count, std::chrono::milliseconds wait) {
    return Take(std::vector<int>{type}, count, wait);
  }
  std::vector<XEvent> Take(std::vector<int> types, size_t count, std::chrono::milliseconds wait) {
    std::vector<XEvent> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_) && out.size() < count) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (std::find(types.begin(), types.end(), ev.type) != types.end()) out.push_back(ev);
      }
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_{};
};

// The character a key press stands for, from the keysym the server binds
// to its keycode now (typed characters use keycodes bound for them).
std::string characterOf(XKeyEvent& ev) {
  int per = 0;
  KeySym* map = XGetKeyboardMapping(ev.display, static_cast<KeyCode>(ev.keycode), 1, &per);
  if (!map) return "";
  int level = (ev.state & ShiftMask) && per > 1 ? 1 : 0;
  KeySym sym = map[level];
  XFree(map);
  uint32_t cp = 0;
  if (sym == XK_Return) cp = '\n';
  else if (sym == XK_Tab) cp = '\t';
  else if (sym >= 0x20 && sym <= 0xFF) cp = static_cast<uint32_t>(sym);
  else if ((sym & 0xFF000000) == 0x01000000) cp = sym & 0x00FFFFFF;
  else return "";
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

class X11DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();  // before any connection, ours or the desktop's
    xvfb = new td::Xvfb(kWidth, kHeight);
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    td::State().Reset();
    client = std::make_unique<Client>();
    ASSERT_TRUE(client->ok());
    auto d = Open("");
    ASSERT_TRUE(d.ok()) << d.error().Text();
    desk = std::move(*d);
  }
  void TearDown() override {
    if (desk) desk->Close();
    client.reset();
  }
  // Waits until the screen is quiet: no damage for 100 ms.
  void settle() {
    auto quietSince = std::chrono::steady_clock::now();
    auto deadline = quietSince + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (desk->TakeDamage() > 0) quietSince = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - quietSince > 100ms) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  double waitDamage() {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (double d = desk->TakeDamage(); d > 0) return d;
      std::this_thread::sleep_for(2ms);
    }
    return 0;
  }
  static td::Xvfb* xvfb;
  std::unique_ptr<Client> client;
  std::unique_ptr<Desktop> desk;
};
td::Xvfb* X11DesktopTest::xvfb = nullptr;

TEST_F(X11DesktopTest, OneDisplayCoversTheScreen) {
  auto* sel = dynamic_cast<DisplaySelection*>(desk.get());
  ASSERT_NE(sel, nullptr);
  std::vector<Display> list = sel->Displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, 1082140586);
  EXPECT_TRUE(list[0].IsMain);
  EXPECT_EQ(desk->Screen(), (desktop::Screen{kWidth, kHeight, "\\\\.\\DISPLAY1", false, 1}));
  EXPECT_TRUE(desk->Capabilities().Screen);
}

TEST_F(X11DesktopTest, APaintedRectangleShowsWithItsShareAsDamage) {
  settle();
  client->Fill(100, 100, 160, 120, 0xFF8040);
  double damage = waitDamage();
  EXPECT_NEAR(damage, 160.0 * 120 / (kWidth * kHeight), 0.01);
  auto f = desk->Capture();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_EQ(f->Width, kWidth);
  ASSERT_EQ(f->Height, kHeight);
  const uint8_t* px = f->Pix.data() + 150 * f->Stride + 150 * 4;
  EXPECT_EQ(px[0], 0x40);
  EXPECT_EQ(px[1], 0x80);
  EXPECT_EQ(px[2], 0xFF);
  EXPECT_EQ(f->Pix[10 * f->Stride + 10 * 4 + 2], 0);  // outside the rectangle: black
  EXPECT_EQ(desk->TakeDamage(), 0);
}

TEST_F(X11DesktopTest, KeysAndTypedTextArriveAsCharacters) {
  ASSERT_FALSE(desk->MovePointer(320, 240));
  Modifiers shift{.Present = true, .Shift = true};
  Modifiers none{.Present = true};
  ASSERT_FALSE(desk->Key("KeyH", true, shift));
  ASSERT_FALSE(desk->Key("KeyH", false, shift));
  ASSERT_FALSE(desk->Key("KeyI", true, none));
  ASSERT_FALSE(desk->Key("KeyI", false, none));
  ASSERT_FALSE(desk->Key("ArrowLeft", true, none));
  ASSERT_FALSE(desk->Key("ArrowLeft", false, none));
  auto keys = client->Take(KeyPress, 4, 2s);
  ASSERT_EQ(keys.size(), 4u);  // Shift, H, I, Left
  EXPECT_EQ(characterOf(keys[1].xkey), "H");
  EXPECT_EQ(characterOf(keys[2].xkey), "i");
  EXPECT_EQ(keys[3].xkey.keycode, 113u);

  std::string text;
  while (text.size() < 400) text += "Grüße, naïve café — déjà vu! 😀 ";
  // 300 characters, longer than the pacing allowance covers.
  std::u16string units = td::Utf16(text);
  std::string want;
  int chars = 0;
  for (size_t i = 0; i < text.size() && chars < 300;) {
    unsigned char c = text[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    want += text.substr(i, n);
    i += n;
    chars++;
  }
  ASSERT_FALSE(desk->TypeText(want));
  std::string got;
  for (XEvent& ev : client->Take(KeyPress, 300, 10s)) got += characterOf(ev.xkey);
  EXPECT_EQ(got, want);
}

TEST_F(X11DesktopTest, ButtonsWheelAndMotionArrive) {
  ASSERT_FALSE(desk->MovePointer(100, 50));
  auto motion = client->Take(MotionNotify, 1, 2s);
  ASSERT_FALSE(motion.empty());
  auto p = desk->Pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Point{100, 50}));
  ASSERT_FALSE(desk->Button(0, true));
  ASSERT_FALSE(desk->Button(0, false));
  ASSERT_FALSE(desk->Button(2, true));
  ASSERT_FALSE(desk->Button(2, false));
  ASSERT_FALSE(desk->Scroll(0, 100));   // down
  ASSERT_FALSE(desk->Scroll(-100, 0));  // left
  std::vector<std::pair<unsigned, bool>> got;
  for (XEvent& ev : client->Take({ButtonPress, ButtonRelease}, 8, 2s)) {
    got.push_back({ev.xbutton.button, ev.type == ButtonPress});
  }
  EXPECT_EQ(got, (std::vector<std::pair<unsigned, bool>>{
                     {1, true}, {1, false}, {3, true}, {3, false}, {5, true}, {5, false}, {6, true}, {6, false}}));
}

TEST_F(X11DesktopTest, ANewCursorComesBackWithANewSerial) {
  ASSERT_FALSE(desk->MovePointer(200, 200));
  auto first = desk->Cursor();
  ASSERT_TRUE(first);
  ::Cursor beam = XCreateFontCursor(client->dpy(), XC_xterm);
  XDefineCursor(client->dpy(), client->win(), beam);
  XSync(client->dpy(), False);
  std::optional<desktop::Cursor> next;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    next = desk->Cursor();
    if (next && next->Serial != first->Serial) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Serial, first->Serial + 1);
  EXPECT_TRUE(next->Valid(1));
  bool opaque = false;
  for (uint32_t px : next->Pixels) opaque |= (px >> 24) == 0xFF;
  EXPECT_TRUE(opaque);
  EXPECT_EQ(desk->Cursor()->Serial, next->Serial);
  XFreeCursor(client->dpy(), beam);
}

TEST_F(X11DesktopTest, AControlFileLaysTwoDisplaysOverTheScreen) {
  std::string path = testing::TempDir() + "/td_control_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs(R"({"displays": [{"device": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 320, "height": 480},
                        {"device": "\\\\.\\DISPLAY2", "name": "Right", "x": 320, "y": 0,
                         "width": 320, "height": 480, "dpi": 192}]})", f);
  fclose(f);
  setenv("TAVILO_TD_CONTROL", path.c_str(), 1);
  auto* sel = dynamic_cast<DisplaySelection*>(desk.get());
  std::vector<Display> list = sel->Displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "Right");
  EXPECT_EQ(list[1].Scale, 2);
  ASSERT_FALSE(sel->SelectDisplay(list[1].ID));
  client->Fill(320, 0, 10, 10, 0x00FF00);
  settle();
  auto frame = desk->Capture();
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->Width, 320);
  EXPECT_EQ(frame->Pix[1], 0xFF);  // the right half's top left corner is green
  unsetenv("TAVILO_TD_CONTROL");
  unlink(path.c_str());
}

}  // namespace
}  // namespace desktop
