// Typed text on a private Xvfb reaches a window of the test's own as the
// same characters whatever the keyboard layout, also after the layout or
// its group is switched in the middle of the session: letters that move
// between layouts, characters a layout has only on AltGr, and ones that a
// layout types through a dead key.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/platform/td/td.h"
#include "internal/platform/td/xvfb.h"

namespace td {
namespace {

// "z" and "y" trade keys between us and de, "-" is where de has "ß", "@",
// "€" and "{" are on AltGr in de, "^" is a dead key there and "é" is typed
// through one.
const std::u16string kText = u"zy-@\u20AC^\u00E9{";

// The character a keysym stands for, as far as this test needs.
char32_t character(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return char32_t(sym);
  if ((sym & 0xFF000000) == 0x01000000) return char32_t(sym & 0x00FFFFFF);
  if (sym == XK_EuroSign) return 0x20AC;
  return U'?';
}

class TypedTextTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    xvfb = new Xvfb(640, 480);
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    if (!xvfb->ok()) GTEST_SKIP() << "no Xvfb: " << xvfb->why();
    d = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(d, nullptr);
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, w);
    for (XEvent ev;;) {
      XNextEvent(d, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  // Runs setxkbmap on the test's server; true when it succeeded.
  bool layout(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<const char*> argv{"setxkbmap", "-display", xvfb->display().c_str()};
      for (const auto& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp("setxkbmap", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void lockGroup(unsigned group) {
    XkbLockGroup(d, XkbUseCoreKbd, group);
    XSync(d, False);
  }

  // Types `text` through the backing and gives what the window received,
  // each key read with the keymap as it is now.
  std::u32string type(const std::u16string& text) {
    for (char16_t unit : text) {
      EXPECT_EQ(td_key(0, unit, TD_KEYEVENTF_UNICODE), 1);
      EXPECT_EQ(td_key(0, unit, TD_KEYEVENTF_UNICODE | TD_KEYEVENTF_KEYUP), 1);
    }
    XSync(d, False);
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    std::u32string got;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != KeyPress) continue;
      unsigned mods = 0;
      KeySym sym = NoSymbol;
      XkbTranslateKeyCode(xkb, static_cast<KeyCode>(ev.xkey.keycode), ev.xkey.state, &mods, &sym);
      got += character(sym);
    }
    XkbFreeKeyboard(xkb, 0, True);
    return got;
  }

  static Xvfb* xvfb;
  Display* d = nullptr;
  Window w = 0;
};

Xvfb* TypedTextTest::xvfb = nullptr;

TEST_F(TypedTextTest, SameCharactersAcrossLayoutSwitches) {
  const std::u32string want = U"zy-@\u20AC^\u00E9{";
  struct Step {
    const char* what;
    std::vector<std::string> layout;  // setxkbmap's arguments, or none
    int group;                        // the group to lock, or -1
  } steps[] = {
      {"us", {"-layout", "us"}, -1},
      {"switched to de", {"-layout", "de"}, -1},
      {"back to us", {"-layout", "us"}, -1},
      {"us and de, first group", {"-layout", "us,de"}, 0},
      {"us and de, the switcher on de", {}, 1},
      {"us and de, the switcher back on us", {}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.layout.empty()) {
      ASSERT_TRUE(layout(s.layout)) << "setxkbmap failed";
    }
    if (s.group >= 0) lockGroup(unsigned(s.group));
    EXPECT_EQ(type(kText), want);
  }
}

}  // namespace
}  // namespace td
