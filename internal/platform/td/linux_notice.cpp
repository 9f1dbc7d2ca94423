// The connection notice's window over X11: an override-redirect bar that
// never takes the focus, clipped round by SHAPE and raised again whenever
// something covers it, with the button as a child window; text by Xft. The
// notice thread makes and drives it; a watcher thread only waits on the
// connection's socket and wakes the notice thread, which reads the events.
//
// Any X client may unmap, destroy, move, reparent or cover another's
// window. The bar follows what the server reports of it: it is mapped
// again, made again, moved back or raised at once, and until the server
// reports it mapped, in place and unobscured, the notice reads as not seen.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/notice_window.h"
#include "internal/platform/td/td.h"

namespace td {
namespace {

constexpr const char* kFamily = "sans-serif";  // stands in for Segoe UI
// X refuses a window of zero width or height, so both windows start at this size until Place gives
// them the layout's.
constexpr int kInitialWidth = 448, kInitialHeight = 46;

// Xft.dpi from a resource string, 0 when it has none or a nonsense value.
int resourceDpi(const char* resources) {
  if (!resources) return 0;
  const char* p = resources;
  // Accepts the key only at the start of a line, so "Other.Xft.dpi: 120" is passed over. Moving
  // past the 8 characters of the key makes each search start further on. "Xft.dpi: 144" gives 144,
  // while a value of 5 is out of range and the search goes on.
  while ((p = std::strstr(p, "Xft.dpi:")) != nullptr) {
    bool lineStart = p == resources || p[-1] == '\n';
    p += 8;
    if (!lineStart) continue;
    // Text that isn't a number reads as 0 and fails the range check below.
    double v = std::strtod(p, nullptr);
    if (v >= 24 && v <= 1000) return static_cast<int>(std::lround(v));
  }
  return 0;
}

// Wakes the notice thread whenever the connection has something to read and
// waits for the thread to read it before looking again.
class Watcher {
 public:
  // The connection's descriptor is borrowed and never closed here. Without an eventfd there would
  // be no way to stop the thread, so none is started.
  explicit Watcher(int fd) : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)) {
    if (stop_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    if (stop_ < 0) return;
    {
      std::lock_guard lock(mu_);
      // The thread may be asleep in poll or on the condition variable, so it is told both ways: by
      // this flag and by the eventfd. Setting the flag under the lock keeps the change from
      // slipping in between the thread's check and its sleep.
      stopping_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    // The thread must have ended before `stop_` is closed, since it may still be polling that
    // descriptor.
    thread_.join();
    close(stop_);
  }
  // The notice thread read what there was.
  void Drained() {
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // An interrupted poll leaves both `revents` at 0, so the loop simply goes round again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::unique_lock lock(mu_);
      // Set before the event is posted. Otherwise the notice thread could call Drained first, and
      // this thread would then wait for an answer already given.
      waiting_ = true;
      lock.unlock();
      PostNoticeEvent(NoticeEvent::kWake);
      lock.lock();
      // poll reports unread data again at once, so without this wait the loop would spin and flood
      // the notice thread with wakes.
      cv_.wait(lock, [&] { return !waiting_ || stopping_; });
      if (stopping_) return;
      // A closed connection stays readable for good. One wake has been posted for it, and more
      // would tell nothing new.
      if (fds[0].revents & (POLLHUP | POLLERR)) return;  // the server is gone
    }
  }

  int fd_;
  int stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// `mapped_` is what the caller wants, while `onServer_`, `unobscured_` and `inPlace_` are what the
// server has reported. The event handler works to bring the second in line with the first. Open
// comes first, then CreateButton and SetFonts, then Place, and Pump handles the events that
// follow.
class X11Notice : public NoticeWindow {
 public:
  ~X11Notice() override {
    // The watcher polls the connection's descriptor, so it has to end while the connection is
    // still open. The rest is released over the same connection, and each part is checked because
    // Open may have stopped halfway. The button's window goes with its parent.
    watcher_.reset();
    if (!dpy_) return;
    Display* d = dpy_.get();
    closeFonts();
    for (auto& [rgb, c] : xft_) XftColorFree(d, visual(), colormap(), &c);
    freeBuffer(bar_);
    freeBuffer(button_);
    if (gc_) XFreeGC(d, gc_);
    if (win_) XDestroyWindow(d, win_);
    if (cursor_) XFreeCursor(d, cursor_);
    XSync(d, False);
  }

  uint32_t Open() {
    dpy_ = x11::Connect();
    if (!dpy_) return TD_ERROR_GEN_FAILURE;
    Display* d = dpy_.get();
    // X errors arrive later than the request that caused them. The pattern here and in the create
    // functions is to clear the last error, send the requests, wait with XSync and only then look.
    x11::ClearError();
    int event = 0, error = 0;
    if (!XShapeQueryExtension(d, &event, &error)) return TD_ERROR_NOT_SUPPORTED;
    root_ = DefaultRootWindow(d);
    cursor_ = XCreateFontCursor(d, XC_hand2);
    // Comes before the graphics context, which is made for this window.
    if (uint32_t err = createBar()) return err;
    // Screen size, work area and Xft.dpi changes.
    XSelectInput(d, root_, StructureNotifyMask | PropertyChangeMask);
    workareaAtom_ = XInternAtom(d, "_NET_WORKAREA", False);
    XGCValues gv{};
    gv.graphics_exposures = False;  // copies from our own pixmaps need no NoExpose
    gc_ = XCreateGC(d, win_, GCGraphicsExposures, &gv);
    XSync(d, False);
    if (x11::LastError()) return TD_ERROR_GEN_FAILURE;
    dpiSeen_ = readDpi();
    // Started last, so that an Open that fails leaves no thread behind.
    watcher_ = std::make_unique<Watcher>(ConnectionNumber(d));
    return 0;
  }

  // The button is a child of the bar, so it moves, hides and is clipped with it, and its position
  // counts from the bar's corner. Mapping it here shows nothing until the bar itself is mapped.
  uint32_t CreateButton() override {
    Display* d = dpy_.get();
    x11::ClearError();
    XSetWindowAttributes a{};
    a.background_pixmap = None;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                   StructureNotifyMask;
    button_.win = XCreateWindow(d, win_, 0, 0, kInitialWidth, kInitialHeight, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWBackPixmap | CWEventMask, &a);
    XSync(d, False);
    if (!button_.win || x11::LastError()) return TD_ERROR_GEN_FAILURE;
    XMapWindow(d, button_.win);
    return 0;
  }

  // The value last read from the server, brought up to date when the root's resources change. 0
  // means that neither the resources nor the screen's size gave one.
  int Dpi() override { return dpiSeen_; }

  bool WorkArea(Rect& area) override {
    FakeDisplay primary;
    bool found = false;
    for (const FakeDisplay& d : State().Displays()) {
      if (IsPrimary(d)) {
        primary = d;
        found = true;
        break;
      }
    }
    if (!found) return false;
    area = {primary.x, primary.y, primary.x + primary.width, primary.y + primary.height};
    // A desktop's work area leaves out panels and docks.
    Rect work;
    if (readWorkarea(work)) {
      // The work area spans the desktop, which may cover several displays, so it is cut to the
      // primary one. A display of 0,0 to 1920,1080 and a work area of 0,27 to 3840,1080 give 0,27
      // to 1920,1080. If the two don't overlap, the whole display is kept.
      Rect cut{std::max(area.left, work.left), std::max(area.top, work.top), std::min(area.right, work.right),
               std::min(area.bottom, work.bottom)};
      if (cut.right > cut.left && cut.bottom > cut.top) area = cut;
    }
    return true;
  }

  int ScreenWidth() override { return DisplayWidth(dpy_.get(), DefaultScreen(dpy_.get())); }

  void SetFonts(int dpi) override {
    // SetFonts may be called again for a new dpi, so the fonts of the old one are closed first.
    // Either font may fail to open: without the semibold one text() uses the regular one, and
    // without both it draws nothing.
    closeFonts();
    Display* d = dpy_.get();
    double px = NoticeFontPixels(dpi);
    regular_ = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, kFamily, XFT_PIXEL_SIZE,
                           XftTypeDouble, px, XFT_WEIGHT, XftTypeInteger, FC_WEIGHT_REGULAR, nullptr);
    semibold_ = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, kFamily, XFT_PIXEL_SIZE,
                            XftTypeDouble, px, XFT_WEIGHT, XftTypeInteger, FC_WEIGHT_DEMIBOLD, nullptr);
  }

  void Place(const NoticeLayout& l, bool compact, int dpi) override {
    Display* d = dpy_.get();
    compact_ = compact;
    dpi_ = dpi;
    // The layout is kept because later events are checked against it: a bar reported elsewhere is
    // moved back here, and a bar made again is placed from these three values.
    layout_ = l;
    XMoveResizeWindow(d, win_, l.x, l.y, l.width, l.height);
    shape(l);
    if (button_.win) {
      XMoveResizeWindow(d, button_.win, l.button.left, l.button.top, l.button.right - l.button.left,
                        l.button.bottom - l.button.top);
    }
    XMapRaised(d, win_);
    mapped_ = true;
    paintBar();
    paintButton();
    // The server's answers (map, place, visibility) are then queued for the
    // next Pump.
    XSync(d, False);
  }

  void Hide() override {
    XUnmapWindow(dpy_.get(), win_);
    // Cleared before the UnmapNotify for this is read. With it still set, the handler would take
    // the unmapping for another client's and map the bar again.
    mapped_ = false;
    publish();
    XFlush(dpy_.get());
  }

  void Pump() override {
    Display* d = dpy_.get();
    // Handlers may call XSync, which can pull more events into Xlib's own queue. XPending counts
    // those too, so they are handled in this same loop.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    // Only after everything is read, or the watcher would find the same data waiting and wake this
    // thread again.
    if (watcher_) watcher_->Drained();
  }

 private:
  // A window's off-screen picture. The size is that of the pixmap and 0 without one, so inside()
  // accepts no click on something not yet painted. The window is not owned here: freeBuffer leaves
  // it alone.
  struct Buffer {
    Window win = 0;
    Pixmap pixmap = 0;
    XftDraw* draw = nullptr;
    int width = 0, height = 0;
  };

  void handle(const XEvent& ev) {
    Display* d = dpy_.get();
    Window w = ev.xany.window;
    switch (ev.type) {
      case Expose:
        // One exposure can come as several events, with `count` telling how many follow. show()
        // copies the whole picture, so doing it once at the last is enough.
        if (ev.xexpose.count == 0) {
          if (w == win_) show(bar_);
          if (w == button_.win) show(button_);
        }
        break;
      case VisibilityNotify:
        if (w != win_) break;
        // A partly covered bar counts as covered too.
        unobscured_ = ev.xvisibility.state == VisibilityUnobscured;
        publish();
        if (mapped_ && !unobscured_) {
          XRaiseWindow(d, win_);
          XFlush(d);
        }
        break;
      case MapNotify:
        if (w != win_) break;
        onServer_ = true;
        publish();
        // Another window may have been put on top while the bar was unmapped.
        XRaiseWindow(d, win_);
        XFlush(d);
        break;
      case UnmapNotify:
        if (w != win_) break;
        onServer_ = false;
        // The last visibility report no longer holds. The server sends a new one once the bar is
        // mapped and viewable again.
        unobscured_ = false;
        publish();
        if (mapped_) {
          XMapRaised(d, win_);
          XFlush(d);
        }
        break;
      case DestroyNotify:
        // When the bar is destroyed, the server reports its child first. The button is then made
        // again in a bar that no longer exists, which fails, and the bar's own event, coming next,
        // makes both anew.
        if (ev.xdestroywindow.window == win_) {
          remake(true);
        } else if (ev.xdestroywindow.window == button_.win) {
          remake(false);
        }
        break;
      case ReparentNotify:
        // Moving the bar back to the root causes another ReparentNotify, this time with the root
        // as parent, so the check also keeps this from repeating.
        if (w == win_ && ev.xreparent.parent != root_) {
          XReparentWindow(d, win_, root_, layout_.x, layout_.y);
          if (mapped_) XMapRaised(d, win_);
          XFlush(d);
        }
        break;
      case ButtonPress:
        if (ev.xbutton.button == Button1 && w == button_.win) setPressed(true);
        break;
      case ButtonRelease:
        if (ev.xbutton.button != Button1) break;
        if (w == button_.win) {
          bool wasPressed = pressed_;
          setPressed(false);
          // X keeps reporting to the window where the button went down until it is released, even
          // when the pointer has left it. The coordinates may therefore be negative or beyond the
          // edge, and such a release is no click.
          if (wasPressed && inside(ev.xbutton.x, ev.xbutton.y, button_)) {
            PostNoticeEvent(NoticeEvent::kButtonClicked);
          }
        } else if (w == win_ && inside(ev.xbutton.x, ev.xbutton.y, bar_)) {
          PostNoticeEvent(NoticeEvent::kBarClicked);
        }
        break;
      case LeaveNotify:
        // Only the look changes, and `pressed_` stays set. Moving back in before the release shows
        // the button pressed again and the click still counts.
        if (w == button_.win && pressed_) paintButton(false);
        break;
      case EnterNotify:
        if (w == button_.win && pressed_) paintButton(true);
        break;
      case ConfigureNotify:
        if (w == root_) PostNoticeEvent(NoticeEvent::kDisplayChanged);
        if (w == win_) {
          const XConfigureEvent& c = ev.xconfigure;
          inPlace_ = c.x == layout_.x && c.y == layout_.y && c.width == layout_.width && c.height == layout_.height;
          publish();
          // The move made here brings its own ConfigureNotify, which then matches the layout and
          // ends the exchange.
          if (mapped_ && !inPlace_) {
            XMoveResizeWindow(d, win_, layout_.x, layout_.y, layout_.width, layout_.height);
            XFlush(d);
          }
        }
        break;
      case PropertyNotify:
        if (w != root_) break;
        if (ev.xproperty.atom == workareaAtom_) {
          PostNoticeEvent(NoticeEvent::kDisplayChanged);
        } else if (ev.xproperty.atom == XA_RESOURCE_MANAGER) {
          int dpi = readDpi();
          // The property holds all of the user's resources, so it can change without the dpi doing
          // so. Such a change is not passed on.
          if (dpi != dpiSeen_) {
            dpiSeen_ = dpi;
            PostNoticeEvent(NoticeEvent::kDpiChanged, dpi);
          }
        }
        break;
      default:
        break;
    }
  }

  // The bar window with its properties; 0 or the Windows error.
  uint32_t createBar() {
    Display* d = dpy_.get();
    x11::ClearError();
    XSetWindowAttributes a{};
    a.override_redirect = True;  // no window manager moves, decorates or focuses it
    a.background_pixmap = None;  // painting covers everything
    a.event_mask = ExposureMask | VisibilityChangeMask | ButtonPressMask | ButtonReleaseMask |
                   StructureNotifyMask;
    a.cursor = cursor_;
    win_ = XCreateWindow(d, root_, 0, 0, kInitialWidth, kInitialHeight, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask | CWCursor, &a);
    // Waits for the server's verdict, because XCreateWindow returns an id even when the window is
    // then refused.
    XSync(d, False);
    if (!win_ || x11::LastError()) return TD_ERROR_GEN_FAILURE;
    XStoreName(d, win_, kNoticeTitleText);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win_, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kNoticeTitleText),
                    static_cast<int>(std::strlen(kNoticeTitleText)));
    XClassHint cls{const_cast<char*>("tavilo"), const_cast<char*>("TaviloConnectionNotice")};
    XSetClassHint(d, win_, &cls);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;  // never takes the focus
    XSetWMHints(d, win_, &hints);
    // Properties of format 32 are passed as longs, which is what an Atom is, so its address can be
    // handed over directly.
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(d, win_, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    return 0;
  }

  // Another client destroyed the bar (or only its button): it is made again
  // where it was. A bar that can't be made stays unseen.
  void remake(bool bar) {
    // The reports so far were about the lost window. The notice reads as unseen until the server
    // reports on the new one.
    onServer_ = unobscured_ = inPlace_ = false;
    publish();
    // Pixmaps don't go with the window they were made for, so they are freed here, while the
    // window's id is just dropped. Losing the bar takes the button along, so that part is done in
    // both cases.
    freeBuffer(button_);
    button_.win = 0;
    if (bar) {
      freeBuffer(bar_);
      bar_.win = 0;
      win_ = 0;
      if (createBar()) return;
    }
    if (CreateButton()) return;
    // Maps, shapes and paints the new windows. A notice that was hidden stays hidden.
    if (mapped_) Place(layout_, compact_, dpi_);
  }

  void publish() { SetNoticeSeen(mapped_ && onServer_ && unobscured_ && inPlace_); }

  static bool inside(int x, int y, const Buffer& b) { return x >= 0 && y >= 0 && x < b.width && y < b.height; }

  void setPressed(bool pressed) {
    pressed_ = pressed;
    paintButton(pressed);
  }

  // Xft.dpi of the root's resources as they are now, else the screen's own.
  int readDpi() {
    Display* d = dpy_.get();
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int dpi = 0;
    // Asks the server each time, because the copy Xlib keeps of these resources dates from when
    // the connection was opened. The length counts units of four bytes, so up to 256 KiB are read.
    if (XGetWindowProperty(d, root_, XA_RESOURCE_MANAGER, 0, 65536, False, XA_STRING, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      std::string text(reinterpret_cast<char*>(data), count);
      dpi = resourceDpi(text.c_str());
    }
    if (data) XFree(data);
    if (dpi) return dpi;
    int screen = DefaultScreen(d);
    int mm = DisplayHeightMM(d, screen);
    if (mm <= 0) return 0;
    // Pixels per inch from the height in millimetres: 1080 pixels on 286 mm give 1080 * 25.4 / 286
    // = 95.9, so 96. A screen that reports no height has given 0 above, before the division.
    return static_cast<int>(std::lround(DisplayHeight(d, screen) * 25.4 / mm));
  }

  bool readWorkarea(Rect& out) {
    Display* d = dpy_.get();
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(d, root_, workareaAtom_, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                                 &after, &data) == Success &&
              data && type == XA_CARDINAL && format == 32 && count >= 4;
    if (ok) {
      const long* v = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
      // Any client can set this property, so the edges are limited to a range that fits 32 bits.
      auto clampLong = [](long x) { return static_cast<int32_t>(std::clamp<long>(x, -1000000, 1000000)); };
      // The property holds x, y, width and height, while Rect holds edges: 0, 27, 1920, 1053
      // becomes 0, 27, 1920, 1080.
      out = {clampLong(v[0]), clampLong(v[1]), clampLong(v[0] + v[2]), clampLong(v[1] + v[3])};
    }
    if (data) XFree(data);
    return ok;
  }

  void shape(const NoticeLayout& l) {
    std::vector<XRectangle> rects;
    auto rows = RoundedRows(l.width, l.height, l.corner);
    for (size_t y = 0; y < rows.size(); y++) {
      auto [left, right] = rows[y];
      if (right <= left) continue;
      // A row with the same ends as the one just above makes that rectangle a line taller. The
      // straight middle of the bar thus becomes one rectangle, and only the rounded rows need
      // their own. The check on y keeps rows apart when an empty one was skipped between them.
      if (!rects.empty() && rects.back().x == left && rects.back().x + rects.back().width == right &&
          rects.back().y + rects.back().height == static_cast<int>(y)) {
        rects.back().height++;
        continue;
      }
      rects.push_back({static_cast<short>(left), static_cast<short>(y), static_cast<unsigned short>(right - left), 1});
    }
    // Replaces the shape of an earlier layout. The bounding shape limits clicks as well as
    // drawing, so the cut corners belong to whatever lies beneath.
    XShapeCombineRectangles(dpy_.get(), win_, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, Unsorted);
  }

  Visual* visual() { return DefaultVisual(dpy_.get(), DefaultScreen(dpy_.get())); }
  Colormap colormap() { return DefaultColormap(dpy_.get(), DefaultScreen(dpy_.get())); }

  // Colours are allocated once and kept until the destructor frees them. A map doesn't move its
  // entries, so the pointers stay valid as more are added. A failed allocation isn't remembered
  // and is tried again next time.
  XftColor* colour(uint32_t rgb) {
    auto it = xft_.find(rgb);
    if (it != xft_.end()) return &it->second;
    // Multiplying by 0x101 spreads 8 bits over 16, so 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
    XRenderColor rc{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101),
                    static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101),
                    static_cast<unsigned short>((rgb & 0xFF) * 0x101), 0xFFFF};
    XftColor c{};
    if (!XftColorAllocValue(dpy_.get(), visual(), colormap(), &rc, &c)) return nullptr;
    return &xft_.emplace(rgb, c).first->second;
  }

  bool ready(Buffer& b, int width, int height) {
    Display* d = dpy_.get();
    if (width <= 0 || height <= 0 || !b.win) return false;
    // A picture of the right size is painted over, so pressing the button or a repaint makes no
    // new pixmap.
    if (b.pixmap && b.width == width && b.height == height) return true;
    freeBuffer(b);
    // XCopyArea needs both sides to have the same depth. The windows take theirs from the root,
    // which has the screen's default.
    b.pixmap = XCreatePixmap(d, b.win, width, height, DefaultDepth(d, DefaultScreen(d)));
    b.draw = XftDrawCreate(d, b.pixmap, visual(), colormap());
    b.width = width;
    b.height = height;
    return b.draw != nullptr;
  }

  void freeBuffer(Buffer& b) {
    if (b.draw) XftDrawDestroy(b.draw);
    if (b.pixmap) XFreePixmap(dpy_.get(), b.pixmap);
    b.draw = nullptr;
    b.pixmap = 0;
    b.width = b.height = 0;
  }

  void fillRounded(Drawable to, int x, int y, int w, int h, int corner, uint32_t rgb) {
    if (w <= 0 || h <= 0) return;
    Display* d = dpy_.get();
    XftColor* c = colour(rgb);
    if (!c) return;
    XSetForeground(d, gc_, c->pixel);
    // `corner` is the diameter of the rounding, limited to the sides of the rectangle. Below 2
    // there is nothing to round.
    int e = std::max(0, std::min({corner, w, h}));
    if (e < 2) {
      XFillRectangle(d, to, gc_, x, y, w, h);
      return;
    }
    int r = e / 2;
    // Two crossing bars leave the four corners open and quarter circles fill them. For 100x40 with
    // a corner of 16, `r` is 8: one bar is 84 wide and full height, the other full width and 24
    // high. Arc angles count in 64ths of a degree, anticlockwise from three o'clock.
    XFillRectangle(d, to, gc_, x + r, y, w - 2 * r, h);
    XFillRectangle(d, to, gc_, x, y + r, w, h - 2 * r);
    XFillArc(d, to, gc_, x, y, e, e, 90 * 64, 90 * 64);
    XFillArc(d, to, gc_, x + w - e, y, e, e, 0, 90 * 64);
    XFillArc(d, to, gc_, x, y + h - e, e, e, 180 * 64, 90 * 64);
    XFillArc(d, to, gc_, x + w - e, y + h - e, e, e, 270 * 64, 90 * 64);
  }

  void draw(Buffer& b, const NoticePaint& p) {
    Display* d = dpy_.get();
    if (XftColor* bg = colour(p.background)) {
      XSetForeground(d, gc_, bg->pixel);
      XFillRectangle(d, b.pixmap, gc_, 0, 0, b.width, b.height);
    }
    const Rect& s = p.shape;
    int pw = p.penWidth;
    // The outline is a full shape in the pen's colour with the fill laid over it, smaller by the
    // pen's width on each side. The diameter then shrinks by twice that width to keep the ring
    // even: 16 becomes 14 for a pen of 1.
    fillRounded(b.pixmap, s.left, s.top, s.right - s.left, s.bottom - s.top, p.corner, p.pen);
    fillRounded(b.pixmap, s.left + pw, s.top + pw, s.right - s.left - 2 * pw, s.bottom - s.top - 2 * pw,
                p.corner - 2 * pw, p.fill);
    if (p.dot.right > p.dot.left) {
      if (XftColor* dot = colour(kNoticeDot)) {
        XSetForeground(d, gc_, dot->pixel);
        XFillArc(d, b.pixmap, gc_, p.dot.left, p.dot.top, p.dot.right - p.dot.left, p.dot.bottom - p.dot.top, 0,
                 360 * 64);
      }
    }
    for (const NoticeText& t : p.texts) text(b, t);
  }

  int measure(XftFont* f, const std::string& s) {
    XGlyphInfo info{};
    XftTextExtentsUtf8(dpy_.get(), f, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()),
                       &info);
    // The advance, not the width of the ink, so spaces at the end count too.
    return info.xOff;
  }

  void text(Buffer& b, const NoticeText& t) {
    XftFont* f = t.semibold && semibold_ ? semibold_ : regular_;
    XftColor* c = colour(t.colour);
    int w = t.rect.right - t.rect.left, h = t.rect.bottom - t.rect.top;
    if (!f || !c || w <= 0 || h <= 0) return;
    std::string shown = FitNoticeText(t.text, w, [&](const std::string& s) { return measure(f, s); });
    if (shown.empty()) return;
    int x = t.rect.left;
    if (t.centred) x += (w - measure(f, shown)) / 2;
    // Xft places text by its baseline. In a rectangle 20 high, a font with ascent 12 and descent 4
    // leaves 4 over, so the baseline is 2 + 12 = 14 below the top.
    int y = t.rect.top + (h - (f->ascent + f->descent)) / 2 + f->ascent;
    XRectangle clip{static_cast<short>(t.rect.left), static_cast<short>(t.rect.top), static_cast<unsigned short>(w),
                    static_cast<unsigned short>(h)};
    XftDrawSetClipRectangles(b.draw, 0, 0, &clip, 1);
    XftDrawStringUtf8(b.draw, c, f, x, y, reinterpret_cast<const FcChar8*>(shown.data()),
                      static_cast<int>(shown.size()));
    // The same XftDraw serves the next text, which must not inherit this clip.
    XftDrawSetClip(b.draw, nullptr);
  }

  void show(const Buffer& b) {
    if (!b.pixmap) return;
    XCopyArea(dpy_.get(), b.pixmap, b.win, gc_, 0, 0, b.width, b.height, 0, 0);
  }

  void paintBar() {
    // createBar sets only `win_`, so the buffer learns of a new bar here.
    bar_.win = win_;
    if (!ready(bar_, layout_.width, layout_.height)) return;
    draw(bar_, PaintNotice(layout_.width, layout_.height, dpi_, compact_));
    show(bar_);
  }

  void paintButton() { paintButton(pressed_); }
  // Takes the look as an argument because it can differ from `pressed_` while the pointer is held
  // down outside the button.
  void paintButton(bool pressed) {
    int w = layout_.button.right - layout_.button.left, h = layout_.button.bottom - layout_.button.top;
    if (!ready(button_, w, h)) return;
    draw(button_, PaintNoticeButton(w, h, dpi_, pressed));
    show(button_);
    XFlush(dpy_.get());
  }

  void closeFonts() {
    if (regular_) XftFontClose(dpy_.get(), regular_);
    if (semibold_) XftFontClose(dpy_.get(), semibold_);
    regular_ = semibold_ = nullptr;
  }

  x11::DisplayPtr dpy_;
  Window root_ = 0, win_ = 0;
  Cursor cursor_ = 0;
  GC gc_ = nullptr;
  Atom workareaAtom_ = 0;
  Buffer bar_, button_;
  XftFont* regular_ = nullptr;
  XftFont* semibold_ = nullptr;
  std::map<uint32_t, XftColor> xft_;
  NoticeLayout layout_;
  bool compact_ = false, mapped_ = false, pressed_ = false;
  // What the server last reported of the bar: mapped, unobscured, at the
  // place of the layout.
  bool onServer_ = false, unobscured_ = false, inPlace_ = false;
  // `dpi_` is the one the current layout was made for, `dpiSeen_` the one last read. They may
  // differ between a change and the next Place.
  int dpi_ = 0, dpiSeen_ = 0;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace

std::unique_ptr<NoticeWindow> OpenNoticeWindow(uint32_t* error) {
  auto w = std::make_unique<X11Notice>();
  // On failure the destructor releases whatever Open had made. `error` is written only then.
  if (uint32_t code = w->Open()) {
    *error = code;
    return nullptr;
  }
  return w;
}

}  // namespace td
