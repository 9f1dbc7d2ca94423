// The console host over a private Xvfb and a logind of the test's own, with
// the X11 backing: a session locked through logind is served as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/testing.h"
#include "internal/consolewindows/host.h"
#include "internal/consolewindows/proxy.h"
#include "internal/desktop/windows.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/td/windows_state.h"
#include "internal/platform/td/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace consolewindows {
namespace {

constexpr char kToken[] = "console-host-x11-test";

class X11HostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    xvfb = new td::Xvfb(640, 480);
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
    systemBus = new platform::session::testing::TestBus();
    if (systemBus->ready()) {
      logind = new platform::session::testing::FakeLogind(systemBus->address());
      logind->AddSession({.id = "t1", .pid = getpid()});
      setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), 1);
      unsetenv("XDG_SESSION_ID");
    }
  }
  static void TearDownTestSuite() {
    delete xvfb;
    delete logind;
    delete systemBus;
  }
  void SetUp() override {
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    if (!logind || !logind->ready()) GTEST_SKIP() << "no bus for a logind";
    env.Set("TAVILO_CONSOLE_HOST", "1");
    td::State().Reset();
    auto l = Listen();
    ASSERT_TRUE(l.ok());
    listener = std::move(*l);
    host = std::thread([this] { (void)ServeUntil(listener, kToken, stop); });
  }
  void TearDown() override {
    if (host.joinable()) {
      stop.Close();
      listener.Shutdown();
      host.join();
    }
    if (logind) logind->SetLocked("t1", false);
  }

  static td::Xvfb* xvfb;
  static platform::session::testing::TestBus* systemBus;
  static platform::session::testing::FakeLogind* logind;
  base::ScopedEnv env;
  Listener listener;
  StopSignal stop;
  std::thread host;
};
td::Xvfb* X11HostTest::xvfb = nullptr;
platform::session::testing::TestBus* X11HostTest::systemBus = nullptr;
platform::session::testing::FakeLogind* X11HostTest::logind = nullptr;

// Key presses that reach a window of the test's own that holds the focus.
class KeyWatch {
 public:
  KeyWatch() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 200, 100, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~KeyWatch() {
    if (d_) XCloseDisplay(d_);
  }
  int Presses() {
    XSync(d_, False);
    int n = 0;
    XEvent ev;
    while (XCheckWindowEvent(d_, w_, KeyPressMask, &ev)) n++;
    return n;
  }

 private:
  Display* d_;
  Window w_ = 0;
};

TEST_F(X11HostTest, ALockedSessionIsServedAsItIsAndNothingIsTypedIntoIt) {
  std::string address = listener.Address();
  auto proxy = DialDynamic([address]() -> base::Result<Endpoint> { return Endpoint{address, kToken}; });
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  Proxy& p = **proxy;
  KeyWatch keys;
  logind->SetLocked("t1", true);
  ASSERT_TRUE(base::Eventually([] { return !desktop::SessionUnlocked(-1); }));
  // The session begins on the locked screen, the locker's picture is served
  // at once, and no key reaches the locker that the viewer did not press.
  ASSERT_FALSE(p.BeginRemoteSession());
  for (int i = 0; i < 10; i++) {
    auto f = p.Capture();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->Width, 640);
  }
  EXPECT_TRUE(p.Capabilities().Screen);
  EXPECT_EQ(keys.Presses(), 0);
  // What the viewer presses does reach it; typed text does not.
  EXPECT_FALSE(p.Key("KeyA", true, {}));
  EXPECT_FALSE(p.Key("KeyA", false, {}));
  EXPECT_EQ(p.TypeText("hunter2").Text(), "typed text is unavailable on this desktop");
  EXPECT_TRUE(base::Eventually([&] { return keys.Presses() == 1; }));
  p.EndRemoteSession();
}

}  // namespace
}  // namespace consolewindows
