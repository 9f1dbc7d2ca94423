// The Windows desktop over the X11 backing, against a private Xvfb and small
// X clients of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/base/testing.h"
#include "internal/desktop/windows_internal.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/td/windows_state.h"
#include "internal/platform/td/xvfb.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Drives a desktop obtained from Open("") against a virtual X server, while small X connections
// play the other programs on the screen: one paints and receives input, others own or read the
// clipboard. DISPLAY has to be set before a connection opens, as both the clients and the desktop
// find the server through it; each test then gets a fresh client window and a fresh desktop.
// Effects cross connections asynchronously, so tests poll with deadlines or wait for quiet before
// they measure. The last groups repeat the damage checks in console-host mode and on a server
// started without the DAMAGE extension.
constexpr int kWidth = 640, kHeight = 480;

// A client with one window covering the screen.
class Client {
 public:
  // Tries to connect up to 20 times, 50 ms apart, so about a second in all. If that fails dpy_
  // stays null and no window or GC exists, so ok() has to be checked before Fill or Take.
  Client() {
    for (int i = 0; i < 20 && !dpy_; i++) {
      dpy_ = XOpenDisplay(nullptr);
      if (!dpy_) std::this_thread::sleep_for(50ms);
    }
    if (!dpy_) return;
    int s = DefaultScreen(dpy_);
    // The background is black, which is why pixels outside a painted rectangle read as 0 in the
    // capture tests.
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, kWidth, kHeight, 0, 0,
                               BlackPixel(dpy_, s));
    // This mask bounds what Take can find. Key releases are not selected, so pressing and
    // releasing a key yields one event here, while buttons yield two.
    XSelectInput(dpy_, win_, KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                 ExposureMask);
    XMapWindow(dpy_, win_);
    // The map request must have been carried out before focus is set: the server rejects
    // XSetInputFocus on a window that is not viewable. Key events reach this window through that
    // focus.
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

  // The closing XSync returns only after the server has drawn, so a capture made afterwards over
  // another connection can see the rectangle.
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
  // Keeps matching events in arrival order, which the button test compares. On timeout it returns
  // fewer than `count`, so callers check the size or the content. Events queued before the call
  // count too.
  std::vector<XEvent> Take(std::vector<int> types, size_t count, std::chrono::milliseconds wait) {
    std::vector<XEvent> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      // The size is tested here as well, so events past `count` stay queued for the next Take
      // instead of being read and lost.
      while (XPending(dpy_) && out.size() < count) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The server sends MappingNotify to clients without being asked. Xlib caches the keyboard
        // mapping, and this drops the stale copy when keycodes are bound anew.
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


// Another X client that copies and pastes, with INCR for large data, on a
// thread of its own.
class Peer {
 public:
  Peer() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Property changes on its own window are how Paste learns that the next INCR piece has been
    // written.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "PEER", False);
    XSync(dpy_, False);
  }
  // The thread uses dpy_, so it is joined before the connection closes. A Peer that only pastes
  // never started one, hence the joinable() test.
  ~Peer() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* dpy() { return dpy_; }

  // Takes CLIPBOARD and serves `data` as `type` until destroyed.
  void Copy(const char* type, std::vector<uint8_t> data) {
    type_ = XInternAtom(dpy_, type, False);
    // Type and data are in place before the thread starts and are not changed afterwards, so
    // serve() reads them without a lock.
    data_ = std::move(data);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    // Requests that arrive before the thread runs wait in the connection's queue. From here on
    // serve() takes this connection's events, so pasting needs a Peer of its own.
    server_ = std::thread([this] { serve(); });
  }

  // What the clipboard's owner gives for `type`; empty when nothing came.
  std::vector<uint8_t> Paste(const char* type) {
    // The owner is asked to write its answer into prop_ on win_ and then to send SelectionNotify.
    XConvertSelection(dpy_, clipboard_, XInternAtom(dpy_, type, False), prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    // A property of None is the owner's refusal. It gives the same empty result as three seconds
    // of silence.
    if (!next([&](XEvent& e) { return e.type == SelectionNotify; }, ev) || ev.xselection.property == None) return {};
    std::vector<uint8_t> out;
    // Reading also deletes the property. When the type is INCR, that deletion is the signal for
    // the owner to send the first piece.
    Atom t = readProp(out);
    if (t != incr_) return out;
    out.clear();
    for (;;) {
      // Only new values count: the deletions made by readProp raise PropertyNotify on the same
      // property too.
      if (!next([&](XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == prop_ && e.xproperty.state == PropertyNewValue;
          }, ev)) {
        // A transfer that stalls gives nothing rather than the pieces received so far, so a caller
        // never compares half an item.
        return {};
      }
      size_t before = out.size();
      readProp(out);
      // An empty piece adds no bytes, and that is how INCR marks the end.
      if (out.size() == before) return out;
    }
  }

 private:
  // Discards events that do not match while it looks. The three seconds apply to each call, so in
  // an INCR transfer every piece gets its own allowance.
  bool next(const std::function<bool(XEvent&)>& match, XEvent& ev) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        if (match(ev)) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Appends the property's bytes to `out` and returns its type. The caller needs the type to tell
  // whole data from the start of an INCR transfer.
  Atom readProp(std::vector<uint8_t>& out) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so 1 << 26 allows 256 MiB in one read. True deletes the
    // property once it has been read to its end, which INCR relies on.
    XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 26, True, AnyPropertyType, &type, &format, &n, &after, &data);
    // An INCR property holds a size and not content, so its value is left out of the result.
    if (data && type != incr_) out.insert(out.end(), data, data + n * (format / 8));
    if (data) XFree(data);
    return type;
  }
  // Answers requests until stop_ is set. The state of a piecewise transfer lives in the three
  // locals below, so one such transfer runs at a time; a new large request replaces it.
  void serve() {
    // Data up to 262144 bytes goes in one property, anything larger by INCR. A PNG of 4 MiB or
    // more therefore takes at least 16 full pieces.
    const size_t chunk = 256 * 1024;
    Window incrTo = 0;
    Atom incrProp = 0;
    size_t offset = 0;
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest) {
          XSelectionRequestEvent& r = ev.xselectionrequest;
          // The reply starts with property None, a refusal, and keeps it for a target other than
          // TARGETS or the offered type.
          XSelectionEvent reply{SelectionNotify, 0, True, dpy_, r.requestor, r.selection, r.target, None, r.time};
          if (r.target == targets_) {
            Atom list[] = {targets_, type_};
            XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 2);
            reply.property = r.property;
          } else if (r.target == type_ && data_.size() <= chunk) {
            XChangeProperty(dpy_, r.requestor, r.property, type_, 8, PropModeReplace, data_.data(),
                            static_cast<int>(data_.size()));
            reply.property = r.property;
          } else if (r.target == type_) {
            // Deletions on the requestor's window must be selected before the INCR property is
            // written. Otherwise the requestor could delete it first and the transfer would never
            // start.
            XSelectInput(dpy_, r.requestor, PropertyChangeMask);
            // Xlib takes 32-bit property data as an array of long, so the size has to be a long
            // even where that is 64 bits wide.
            long size = static_cast<long>(data_.size());
            XChangeProperty(dpy_, r.requestor, r.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            incrTo = r.requestor;
            incrProp = r.property;
            offset = 0;
            reply.property = r.property;
          }
          XSendEvent(dpy_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
          XFlush(dpy_);
        } else if (ev.type == PropertyNotify && ev.xproperty.window == incrTo &&
                   ev.xproperty.atom == incrProp && ev.xproperty.state == PropertyDelete) {
          // Each deletion by the requestor asks for one more piece. For 600000 bytes the pieces
          // are 262144, 262144, 75712 and then 0; the empty one tells the requestor that the data
          // is complete.
          size_t n = std::min(chunk, data_.size() - offset);
          XChangeProperty(dpy_, incrTo, incrProp, type_, 8, PropModeReplace, data_.data() + offset,
                          static_cast<int>(n));
          offset += n;
          // After the empty piece the transfer is closed, so its own deletion does not cause
          // another write.
          if (n == 0) incrTo = 0;
          XFlush(dpy_);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, incr_ = 0, prop_ = 0, type_ = 0;
  std::vector<uint8_t> data_;
  // Set by the destroying thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A client that asks for the clipboard's text the moment a new owner takes
// it, on a thread of its own, and records what each ask got.
class Asker {
 public:
  // Returns early without a connection or without XFixes. The thread is then never started, and
  // ok() reports exactly that.
  explicit Asker(std::chrono::milliseconds patience) : patience_(patience) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int errBase = 0;
    // The server assigns extension event numbers at run time, so run() compares against this base
    // plus the XFixes offset.
    if (!XFixesQueryExtension(dpy_, &fixesEvent_, &errBase)) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    prop_ = XInternAtom(dpy_, "ASKER", False);
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    // The server has registered the interest in owner changes once this returns, so a clipboard
    // set right after construction is noticed.
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~Asker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return thread_.joinable(); }
  // One entry per ask: the text, or "(unanswered)".
  std::vector<std::string> answers() {
    std::lock_guard l(mu_);
    return answers_;
  }

 private:
  // Finishes one ask before it looks at the next owner change, so the answers come in the order of
  // the notices.
  void run() {
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != fixesEvent_ + XFixesSelectionNotify) continue;
        XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, CurrentTime);
        XFlush(dpy_);
        std::string got = wait();
        // The lock is taken only to store the result, not during the wait, so answers() is not
        // held up by a slow owner.
        std::lock_guard l(mu_);
        answers_.push_back(got);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Gives the text, "(refused)" when the owner answers with no property, or "(unanswered)" once
  // patience_ has run out.
  std::string wait() {
    auto deadline = std::chrono::steady_clock::now() + patience_;
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent ev;
      // Takes only SelectionNotify events for win_ out of the queue. Owner-change notices that
      // arrive meanwhile stay there for run().
      if (XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) {
        if (ev.xselection.property == None) return "(refused)";
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, win_, prop_, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::string out(reinterpret_cast<char*>(data), data ? n : 0);
        if (data) XFree(data);
        return out;
      }
      std::this_thread::sleep_for(1ms);
    }
    return "(unanswered)";
  }

  std::chrono::milliseconds patience_;
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  int fixesEvent_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, prop_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
};

// The character a key press stands for, from the keysym the server binds
// to its keycode now (typed characters use keycodes bound for them).
std::string characterOf(XKeyEvent& ev) {
  // `per` receives how many keysyms the server holds for one keycode. Index 0 is the plain key and
  // index 1 the shifted one, so a level is read only if it exists.
  int per = 0;
  KeySym* map = XGetKeyboardMapping(ev.display, static_cast<KeyCode>(ev.keycode), 1, &per);
  if (!map) return "";
  int level = (ev.state & ShiftMask) && per > 1 ? 1 : 0;
  KeySym sym = map[level];
  XFree(map);
  // Latin-1 keysyms equal their code points. Others carry the code point in the low 24 bits under
  // a 0x01 top byte: 0x0101F600 means U+1F600. Keys such as Shift or the arrows match neither and
  // give an empty string.
  uint32_t cp = 0;
  if (sym == XK_Return) cp = '\n';
  else if (sym == XK_Tab) cp = '\t';
  else if (sym >= 0x20 && sym <= 0xFF) cp = static_cast<uint32_t>(sym);
  else if ((sym & 0xFF000000) == 0x01000000) cp = sym & 0x00FFFFFF;
  else return "";
  std::string out;
  // Encodes the code point as UTF-8. U+00E9 becomes C3 A9, U+2014 becomes E2 80 94 and U+1F600
  // becomes F0 9F 98 80.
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

// The X server, bus and logind are shared by a suite's tests; the client window and the desktop
// are made anew for each one. A derived fixture runs the suite set-up again, and the statics are
// null in between.
class X11DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();  // before any connection, ours or the desktop's
    xvfb = new td::Xvfb(kWidth, kHeight);
    // If the server did not start, DISPLAY is left as it was and SetUp skips every test.
    if (xvfb->ok()) setenv("DISPLAY", xvfb->display().c_str(), 1);
    // A system bus and a logind of the test's own, where this process has
    // a session, before the desktop first asks for the lock state.
    systemBus = new platform::session::testing::TestBus();
    if (systemBus->ready()) {
      logind = new platform::session::testing::FakeLogind(systemBus->address());
      // The session is tied to this process's pid. XDG_SESSION_ID is removed below so that an
      // inherited id cannot point at some other session.
      logind->AddSession({.id = "t1", .pid = getpid()});
      setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), 1);
      unsetenv("XDG_SESSION_ID");
    }
  }
  // The fake logind is deleted before the bus whose address it was given.
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
    delete logind;
    logind = nullptr;
    delete systemBus;
    systemBus = nullptr;
  }
  void SetUp() override {
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->why();
    td::State().Reset();
    // The window is mapped before the desktop opens, so it is already part of the screen the
    // desktop first sees.
    client = std::make_unique<Client>();
    // Used only in the failure message: display ":7" gives /tmp/.X11-unix/X7, which shows whether
    // the server's socket is there.
    std::string socket = "/tmp/.X11-unix/X" + xvfb->display().substr(1);
    ASSERT_TRUE(client->ok()) << "no connection to " << xvfb->display() << "; its socket "
                              << (access(socket.c_str(), F_OK) == 0 ? "exists" : "is gone")
                              << "; the server " << (xvfb->alive() ? "runs" : "ended");
    auto d = Open("");
    ASSERT_TRUE(d.ok()) << d.error().Text();
    desk = std::move(*d);
  }
  // Runs after a skipped or failed SetUp as well, when desk may still be null.
  void TearDown() override {
    if (desk) desk->Close();
    client.reset();
  }
  // Waits until the screen is quiet: no damage for 100 ms.
  void settle() {
    // TakeDamage consumes what it reports, so once this returns a test measures only its own
    // painting. After 3 seconds of steady damage it gives up without failing.
    auto quietSince = std::chrono::steady_clock::now();
    auto deadline = quietSince + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (desk->TakeDamage() > 0) quietSince = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - quietSince > 100ms) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Returns the first nonzero report and not a sum over several. Zero means nothing came within 2
  // seconds.
  double waitDamage() {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (double d = desk->TakeDamage(); d > 0) return d;
      std::this_thread::sleep_for(2ms);
    }
    return 0;
  }
  static td::Xvfb* xvfb;
  static platform::session::testing::TestBus* systemBus;
  static platform::session::testing::FakeLogind* logind;
  std::unique_ptr<Client> client;
  std::unique_ptr<Desktop> desk;
};
td::Xvfb* X11DesktopTest::xvfb = nullptr;
platform::session::testing::TestBus* X11DesktopTest::systemBus = nullptr;
platform::session::testing::FakeLogind* X11DesktopTest::logind = nullptr;

TEST_F(X11DesktopTest, OneDisplayCoversTheScreen) {
  // Display selection is an optional interface beside Desktop, found by cast, so a null result
  // means that the backing lacks it.
  auto* sel = dynamic_cast<DisplaySelection*>(desk.get());
  ASSERT_NE(sel, nullptr);
  std::vector<Display> list = sel->Displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, td::DisplayID(u"screen")) << "Xvfb's one RandR output";
  EXPECT_TRUE(list[0].IsMain);
  EXPECT_EQ(desk->Screen(), (desktop::Screen{kWidth, kHeight, "screen", false, 1}));
  EXPECT_TRUE(desk->Capabilities().Screen);
  EXPECT_EQ(desk->Capabilities().Server, "X11 XShm with XDamage");
}

TEST_F(X11DesktopTest, ALockedSessionShowsNoScreenAndTakesNoInput) {
  if (!logind || !logind->ready()) GTEST_SKIP() << "dbus-daemon is not installed, so there is no bus for a logind";
  EXPECT_TRUE(desk->Capabilities().Screen);
  logind->SetLocked("t1", true);
  // The lock state travels over the bus, so the change is awaited and not expected at once.
  ASSERT_TRUE(base::Eventually([&] { return !desk->Capabilities().Screen; }));
  Capabilities caps = desk->Capabilities();
  EXPECT_FALSE(caps.Input);
  EXPECT_EQ(caps.Problem, "This PC is locked. Sign in to Windows on it, and Tavilo can show it again.");
  logind->SetLocked("t1", false);
  ASSERT_TRUE(base::Eventually([&] { return desk->Capabilities().Screen; }));
  EXPECT_EQ(desk->Capabilities().Problem, "");
}

TEST_F(X11DesktopTest, APaintedRectangleShowsWithItsShareAsDamage) {
  // Mapping the window causes damage of its own, which would be added to the share measured below.
  settle();
  client->Fill(100, 100, 160, 120, 0xFF8040);
  double damage = waitDamage();
  // The rectangle is 19200 of 307200 pixels, a share of 0.0625.
  EXPECT_NEAR(damage, 160.0 * 120 / (kWidth * kHeight), 0.01);
  auto f = desk->Capture();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_EQ(f->Width, kWidth);
  ASSERT_EQ(f->Height, kHeight);
  // The point (150, 150) lies inside the rectangle. Bytes are stored blue, green, red, so 0xFF8040
  // reads back as 40, 80, FF.
  const uint8_t* px = f->Pix.data() + 150 * f->Stride + 150 * 4;
  EXPECT_EQ(px[0], 0x40);
  EXPECT_EQ(px[1], 0x80);
  EXPECT_EQ(px[2], 0xFF);
  EXPECT_EQ(f->Pix[10 * f->Stride + 10 * 4 + 2], 0);  // outside the rectangle: black
  // The share was taken above, and capturing must not count as a change of the picture.
  EXPECT_EQ(desk->TakeDamage(), 0);
}

TEST_F(X11DesktopTest, KeysAndTypedTextArriveAsCharacters) {
  // The input calls return an error that is false on success, hence ASSERT_FALSE throughout.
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
  // Compared by keycode, because characterOf gives an empty string for an arrow key.
  EXPECT_EQ(keys[3].xkey.keycode, 113u);

  // The phrase is 31 characters in 42 bytes, so the loop stops at ten copies: 420 bytes and 310
  // characters, enough for the 300 used.
  std::string text;
  while (text.size() < 400) text += "Grüße, naïve café — déjà vu! 😀 ";
  // 300 characters, longer than the pacing allowance covers.
  std::u16string units = td::Utf16(text);
  std::string want;
  int chars = 0;
  for (size_t i = 0; i < text.size() && chars < 300;) {
    unsigned char c = text[i];
    // The lead byte gives the length of the sequence, so the cut at 300 characters never splits
    // one: 0xC3 starts two bytes, 0xE2 three and 0xF0 four.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    want += text.substr(i, n);
    i += n;
    chars++;
  }
  ASSERT_FALSE(desk->TypeText(want));
  std::string got;
  // Exactly one press per character is expected; a separate Shift press would use up one of the
  // 300 and spoil the comparison. Keycodes are looked up after TypeText has returned, so their
  // bindings must still hold then.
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
  // Desktop buttons 0 and 2 arrive as X buttons 1 and 3. X reports wheel steps as button clicks,
  // so 100 down is one click of 5 and -100 sideways is one click of 6. Motion events are dropped.
  for (XEvent& ev : client->Take({ButtonPress, ButtonRelease}, 8, 2s)) {
    got.push_back({ev.xbutton.button, ev.type == ButtonPress});
  }
  EXPECT_EQ(got, (std::vector<std::pair<unsigned, bool>>{
                     {1, true}, {1, false}, {3, true}, {3, false}, {5, true}, {5, false}, {6, true}, {6, false}}));
}

TEST_F(X11DesktopTest, ANewCursorComesBackWithANewSerial) {
  // The pointer has to be over the client's window, since the cursor defined for that window shows
  // only there.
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
  // One change of shape raises the serial by one. Asking again without a change, as below, must
  // leave it alone.
  EXPECT_EQ(next->Serial, first->Serial + 1);
  EXPECT_TRUE(next->Valid(1));
  bool opaque = false;
  // The top byte is alpha; at least one pixel must be fully opaque or the cursor would not be
  // solid anywhere.
  for (uint32_t px : next->Pixels) opaque |= (px >> 24) == 0xFF;
  EXPECT_TRUE(opaque);
  EXPECT_EQ(desk->Cursor()->Serial, next->Serial);
  XFreeCursor(client->dpy(), beam);
}

// Xvfb lists one mode, its screen size, with no timings to give a refresh.
TEST_F(X11DesktopTest, XvfbsOneModeMakesNoMatchedSizing) {
  EXPECT_FALSE(desk->Capabilities().Resizable);
  EXPECT_EQ(desk->Resize(kWidth, kHeight).Text(), "this display has no usable advertised modes");
  // Restoring when no resize has taken place is not an error.
  EXPECT_FALSE(desk->RestoreSize());
  EXPECT_FALSE(desk->Screen().Resized);
  EXPECT_EQ(desk->Screen().Width, kWidth);
}

TEST_F(X11DesktopTest, AControlFileLaysTwoDisplaysOverTheScreen) {
  // The pid keeps test processes that run at the same time from sharing the file.
  std::string path = testing::TempDir() + "/td_control_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // Two halves of 320 pixels fill the 640 of the screen. The second has 192 dpi, twice the usual
  // 96, so its scale is expected to be 2.
  fputs(R"({"displays": [{"device": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 320, "height": 480},
                        {"device": "\\\\.\\DISPLAY2", "name": "Right", "x": 320, "y": 0,
                         "width": 320, "height": 480, "dpi": 192, "primary": true}]})", f);
  fclose(f);
  // The desktop is already open here, so the file must be picked up by the Displays() call below.
  setenv("TAVILO_TD_CONTROL", path.c_str(), 1);
  auto* sel = dynamic_cast<DisplaySelection*>(desk.get());
  std::vector<Display> list = sel->Displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "Right");
  EXPECT_EQ(list[1].Scale, 2);
  EXPECT_TRUE(list[1].IsMain) << "said primary, though not at (0, 0)";
  EXPECT_FALSE(list[0].IsMain);
  ASSERT_FALSE(sel->SelectDisplay(list[1].ID));
  // Painting uses screen coordinates, while the capture starts at the selected display's corner.
  // Screen x 320 is therefore column 0 of the frame.
  client->Fill(320, 0, 10, 10, 0x00FF00);
  settle();
  auto frame = desk->Capture();
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->Width, 320);
  EXPECT_EQ(frame->Pix[1], 0xFF);  // the right half's top left corner is green
  // The variable belongs to the whole process and would lay these displays over later tests too.
  unsetenv("TAVILO_TD_CONTROL");
  unlink(path.c_str());
}


TEST_F(X11DesktopTest, RandRMonitorsAreTheDisplaysAndTheirChangesAreFollowed) {
  ::Display* x = client->dpy();
  Window root = DefaultRootWindow(x);
  XRRScreenResources* res = XRRGetScreenResources(x, root);
  ASSERT_TRUE(res && res->noutput == 1);
  RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  auto* sel = dynamic_cast<DisplaySelection*>(desk.get());
  ASSERT_EQ(sel->Displays().size(), 1u);

  // A second monitor over the right half, and the output made primary: the
  // server announces the latter, and both show at once.
  Atom right = XInternAtom(x, "RIGHT", False);
  // The monitor is allocated with no outputs, so it is only a named area of the screen and the
  // real output stays with the first monitor.
  XRRMonitorInfo* m = XRRAllocateMonitor(x, 0);
  m->name = right;
  m->x = kWidth / 2;
  m->width = kWidth / 2;
  m->height = kHeight;
  m->mwidth = 80;
  m->mheight = 120;
  XRRSetMonitor(x, root, m);
  XFree(m);
  XRRSetOutputPrimary(x, root, output);
  XSync(x, False);
  std::vector<Display> list;
  ASSERT_TRUE(base::Eventually([&] {
    list = sel->Displays();
    return list.size() == 2;
  }));
  // Dereferences the search result unchecked, so the name must be in the list; the wait above has
  // made sure that there are two entries.
  auto byName = [&](const std::string& n) {
    return *std::find_if(list.begin(), list.end(), [&](const Display& d) { return d.Name == n; });
  };
  EXPECT_TRUE(byName("screen").IsMain);
  Display half = byName("RIGHT");
  EXPECT_FALSE(half.IsMain);
  EXPECT_EQ(half.ID, td::DisplayID(u"RIGHT"));
  EXPECT_EQ(half.X, kWidth / 2);
  EXPECT_EQ(half.Width, kWidth / 2);

  ASSERT_FALSE(sel->SelectDisplay(half.ID));
  client->Fill(kWidth / 2, 0, 10, 10, 0x00FF00);
  settle();
  auto frame = desk->Capture();
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->Width, kWidth / 2);
  EXPECT_EQ(frame->Pix[1], 0xFF);  // the right half's top left corner is green

  // The monitor goes: the selection falls back to the main display.
  XRRDeleteMonitor(x, root, right);
  // Puts the primary output back to none, a change that goes with the deletion just as setting it
  // went with the new monitor.
  XRRSetOutputPrimary(x, root, None);
  XSync(x, False);
  ASSERT_TRUE(base::Eventually([&] { return sel->Displays().size() == 1; }));
  EXPECT_EQ(sel->SelectedDisplay().ID, td::DisplayID(u"screen"));
  EXPECT_EQ(dynamic_cast<DisplaySelectionNotice*>(desk.get())->DisplayNotice(), "display-disconnected");
  EXPECT_EQ(desk->Screen().Width, kWidth);
}

TEST_F(X11DesktopTest, ClipboardTextGoesBothWays) {
  EXPECT_TRUE(desk->Capabilities().Screen);
  uint64_t serial = desk->ClipboardSerial();
  {
    // X keeps no copy of a selection: the owner hands it out on request. The peer therefore has to
    // stay alive until the desktop has read the text.
    Peer peer;
    ASSERT_TRUE(peer.dpy());
    std::string copied = "from a peer\nline 2";
    peer.Copy("UTF8_STRING", std::vector<uint8_t>(copied.begin(), copied.end()));
    std::optional<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // The desktop learns of a new owner asynchronously, so the serial is polled before the text is
    // read.
    while (std::chrono::steady_clock::now() < deadline && desk->ClipboardSerial() == serial) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(desk->ClipboardSerial(), serial);
    got = desk->Clipboard(1s);
    EXPECT_EQ(got, copied);
  }
  serial = desk->ClipboardSerial();
  ASSERT_FALSE(desk->SetClipboard("ours\r\nnext é"));
  EXPECT_EQ(desk->ClipboardSerial(), serial);  // our own change is not a change
  Peer reader;
  std::vector<uint8_t> pasted = reader.Paste("UTF8_STRING");
  // CRLF is turned into a single LF before other clients see the text, and the desktop reads its
  // own clipboard back in that form.
  EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "ours\nnext é");
  EXPECT_EQ(desk->Clipboard(1s), "ours\nnext é");
}

TEST_F(X11DesktopTest, ALargePngGoesBothWaysInPieces) {
  auto* typed = dynamic_cast<TypedClipboard*>(desk.get());
  ASSERT_NE(typed, nullptr);
  // Noise does not compress: about 4.7 MiB of PNG.
  const int w = 1100, h = 1100;
  // A 40-byte header and 1100 x 1100 pixels of 4 bytes make 4840040 bytes.
  std::vector<uint8_t> dib(40 + w * h * 4);
  uint32_t seed = 12345;
  for (size_t i = 40; i < dib.size(); i++) {
    // A fixed seed gives the same picture on each run, and the unsigned product wraps by
    // definition. Bits 16 to 23 are used because the low bits of such a generator repeat after
    // short periods.
    seed = seed * 1103515245 + 12345;
    dib[i] = static_cast<uint8_t>(seed >> 16);
  }
  // Writes `n` bytes with the lowest first: 32 in two bytes becomes 20 00.
  auto le = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; i++) dib[at + i] = (v >> (8 * i)) & 0xFF;
  };
  // Fills in the bitmap header: its own size, width, height, one plane and 32 bits per pixel. A
  // positive height means that rows run from the bottom up, and the fields left at zero mean
  // uncompressed pixels.
  le(0, 40, 4);
  le(4, w, 4);
  le(8, h, 4);
  le(12, 1, 2);
  le(14, 32, 2);
  auto png = dibToPNG(dib);
  ASSERT_TRUE(png.ok()) << png.error().Text();
  // Far above the 256 KiB that Peer sends in one property, so the copy from the peer must go by
  // INCR.
  ASSERT_GE(png->size(), 4u << 20);

  ASSERT_FALSE(typed->SetClipboardData("image/png", *png));
  {
    Peer reader;
    EXPECT_EQ(reader.Paste("image/png"), *png);
    std::vector<uint8_t> bmp = reader.Paste("image/bmp");
    ASSERT_GT(bmp.size(), 14u);
    EXPECT_EQ(bmp[0], 'B');
    // The size is that of a 14-byte file header, a 124-byte info header and the raw pixels:
    // 4840138 bytes in all.
    EXPECT_EQ(bmp.size(), 14 + 124 + static_cast<size_t>(w) * h * 4);
  }
  Peer peer;
  std::vector<uint8_t> theirs = *png;
  peer.Copy("image/png", theirs);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<ClipboardItem> item;
  while (std::chrono::steady_clock::now() < deadline) {
    item = typed->ClipboardData();
    // Until the new owner is noticed, the call may still give an earlier item or nothing, so the
    // data itself decides when to stop.
    if (item && item->Data == theirs) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Type, "image/png");
  EXPECT_EQ(item->Data, theirs);
}

TEST_F(X11DesktopTest, ASilentOwnerGivesNothingWithinAboutTwoHundredMilliseconds) {
  // A client that takes CLIPBOARD and never answers.
  ::Display* mute = XOpenDisplay(nullptr);
  ASSERT_TRUE(mute);
  Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  XSync(mute, False);
  // Gives the desktop time to notice the new owner before the clock starts.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(desk->Clipboard(1s));
  auto took = std::chrono::steady_clock::now() - start;
  // The caller allows a full second, but the read has to give up earlier. The lower bound shows
  // that it did wait for an answer.
  EXPECT_LT(took, 1s);
  EXPECT_GE(took, 150ms);
  desk->Close();  // never waits on the peer
  XCloseDisplay(mute);
}

TEST_F(X11DesktopTest, APeerThatAsksRightAfterASetIsAnswered) {
  // Its ask reaches the owner thread while that still waits on the server
  // for the set: the request lands in Xlib's queue, not on the socket.
  Asker asker(500ms);
  ASSERT_TRUE(asker.ok());
  const int kSets = 40;
  for (int i = 0; i < kSets; i++) {
    std::string text = "set " + std::to_string(i);
    ASSERT_FALSE(desk->SetClipboard(text));
    // Each set waits for its own answer before the next begins, which ties answer i to set i. An
    // unanswered ask is stored as text too, so the comparison below then fails and names the
    // round.
    ASSERT_TRUE(base::Eventually([&] { return asker.answers().size() > static_cast<size_t>(i); }, 5s));
    ASSERT_EQ(asker.answers()[i], text) << "ask " << i;
  }
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Console-host mode, where the picture comes from the screen copy: the rows
// another client draws into are found from the server's damage reports, and
// without that extension by a whole grab and compare.
class ConsoleHostX11Test : public X11DesktopTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp opens the desktop, and removed only after TearDown has closed it,
    // so the mode is the same for the desktop's whole life.
    setenv("TAVILO_CONSOLE_HOST", "1", 1);
    X11DesktopTest::SetUp();
  }
  void TearDown() override {
    X11DesktopTest::TearDown();
    unsetenv("TAVILO_CONSOLE_HOST");
  }
};

// `other` (a second connection) fills rows 200..239; the desktop reports a
// change, names exactly those rows as what changed, and shows the colour.
void expectDrawnRowsFound(Desktop& desk, Client& other) {
  auto* changes = dynamic_cast<PictureChanges*>(&desk);
  ASSERT_NE(changes, nullptr);
  // Old damage is drained first, so the single report below can come only from the fill.
  ASSERT_TRUE(base::Eventually([&] { return desk.TakeDamage() == 0; }));
  // Gives the baseline: the serial of this picture is what the next call is asked to compare with.
  auto before = changes->CaptureChanges(0);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  const uint64_t serial = before->serial;
  other.Fill(100, 200, 160, 40, 0x3080F0);
  // In this mode the value only says that something changed. The true share of the fill would be
  // 6400 of 307200 pixels, about 0.02.
  EXPECT_EQ(desk.TakeDamage(), 0.000001);
  auto after = changes->CaptureChanges(serial);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_NE(after->serial, serial);
  EXPECT_TRUE(after->known);
  EXPECT_EQ(after->firstRow, 200);
  // The end row is exclusive: 40 rows from 200 on give 200 and 240.
  EXPECT_EQ(after->endRow, 240);
  const uint8_t* px = after->frame.Pix.data() + 210 * after->frame.Stride + 150 * 4;
  EXPECT_EQ(px[0], 0xF0);
  EXPECT_EQ(px[1], 0x80);
  EXPECT_EQ(px[2], 0x30);
  EXPECT_EQ(desk.TakeDamage(), 0);
  auto same = changes->CaptureChanges(after->serial);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->known);
  // Asking with the current serial is a known answer with an empty row range, not an unknown one.
  EXPECT_EQ(same->firstRow, same->endRow);
}

TEST_F(ConsoleHostX11Test, AnotherClientsDrawingIsFoundFromTheServersDamage) {
  Client other;
  ASSERT_TRUE(other.ok());
  expectDrawnRowsFound(*desk, other);
  // The screen copy's own report: the rows of the rectangle drawn into.
  ASSERT_TRUE(base::Eventually([&] {
    int32_t t = 0, b = 0;
    // Reading the report clears it, so this repeats until the rows come back empty. A result of 1
    // with equal bounds means that reports work and nothing has changed.
    return td_gdi_damage(0, 0, kWidth, kHeight, &t, &b) == 1 && t == b;
  }));
  other.Fill(20, 300, 30, 12, 0x102030);
  int32_t top = 0, bottom = 0;
  EXPECT_EQ(td_gdi_damage(0, 0, kWidth, kHeight, &top, &bottom), 1);
  EXPECT_EQ(top, 300);
  EXPECT_EQ(bottom, 312);
}

TEST_F(ConsoleHostX11Test, WithoutTheDamageExtensionAGrabAndCompareFindsIt) {
  td::Xvfb plain(kWidth, kHeight, 96, {"-extension", "DAMAGE"});
  if (!plain.ok()) GTEST_SKIP() << plain.why();
  // Only connections opened from now on go to the plain server. The fixture's client and desktop
  // stay on the suite's server.
  const std::string suiteDisplay = xvfb->display();
  setenv("DISPLAY", plain.display().c_str(), 1);
  {
    auto opened = Open("");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    Client other;
    ASSERT_TRUE(other.ok());
    int32_t t = 0, b = 0;
    // Zero says that no damage report is available, so the same rows have to be found by comparing
    // whole pictures.
    EXPECT_EQ(td_gdi_damage(0, 0, kWidth, kHeight, &t, &b), 0);
    expectDrawnRowsFound(**opened, other);
    (*opened)->Close();
  }
  // The block has closed its client and desktop by now, before `plain`, declared outside it, is
  // destroyed. Later tests open the suite's display again.
  setenv("DISPLAY", suiteDisplay.c_str(), 1);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// The desktop's own capture on a server without damage reports: a grab and
// compare finds the rectangle another client paints.
TEST_F(X11DesktopTest, WithoutTheDamageExtensionCaptureComparesAndFindsAPaintedRectangle) {
  td::Xvfb plain(kWidth, kHeight, 96, {"-extension", "DAMAGE"});
  if (!plain.ok()) GTEST_SKIP() << plain.why();
  const std::string suiteDisplay = xvfb->display();
  setenv("DISPLAY", plain.display().c_str(), 1);
  {
    Client other;
    ASSERT_TRUE(other.ok());
    auto opened = Open("");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    Desktop& d = **opened;
    EXPECT_TRUE(d.Capabilities().Screen);
    // Drains the changes seen since opening, so the next comparison differs only by the fill.
    ASSERT_TRUE(base::Eventually([&] { return d.TakeDamage() == 0; }));
    other.Fill(100, 100, 160, 120, 0xFF8040);
    double damage = 0;
    // The value is stored inside the wait because TakeDamage clears it; a second call would give
    // 0.
    ASSERT_TRUE(base::Eventually([&] { return (damage = d.TakeDamage()) > 0; }));
    // The share is again 0.0625, with a tolerance ten times tighter than in the test that uses the
    // server's reports.
    EXPECT_NEAR(damage, 160.0 * 120 / (kWidth * kHeight), 0.001);
    auto f = d.Capture();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    const uint8_t* px = f->Pix.data() + 150 * f->Stride + 150 * 4;
    EXPECT_EQ(px[0], 0x40);
    EXPECT_EQ(px[1], 0x80);
    EXPECT_EQ(px[2], 0xFF);
    EXPECT_EQ(d.TakeDamage(), 0);
    d.Close();
  }
  setenv("DISPLAY", suiteDisplay.c_str(), 1);
}

}  // namespace
}  // namespace desktop
