// X11 backing: the frame source (XDamage for dirty rectangles, XShm for the
// pixels of one display's rectangle of the X screen), the screen copy that
// stands in for GDI, and the screen size behind the default topology.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <unordered_set>

#include "internal/platform/session/session.h"
#include "internal/platform/td/backing.h"
#include "internal/platform/td/linux_modes.h"
#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace td::x11 {
namespace {

thread_local int lastXError = 0;

int onXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code ? e->error_code : 1;
  return 0;
}

int onIOError(Display*) { return 0; }

std::mutex brokenMu;
std::unordered_set<Display*>& broken() {
  static auto* set = new std::unordered_set<Display*>;
  return *set;
}

// Called after onIOError instead of exit(): the connection is marked lost
// and Xlib returns from the call that found it so. For the exit it expected,
// Xlib took the display's user lock and released the display's mutex, which
// the call that found the error still releases on its way out. The user lock
// is dropped, so that the other threads using the connection fail too instead
// of waiting for it forever, and the mutex taken back for that release:
// otherwise it would free the mutex while another thread holds it.
void onIOExit(Display* d, void*) {
  {
    std::lock_guard lock(brokenMu);
    broken().insert(d);
  }
  XUnlockDisplay(d);
  RetakeDisplayLock(d);
}

}  // namespace

DisplayPtr Connect() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, onIOExit, nullptr);
  return DisplayPtr(d);
}

bool Broken(Display* d) {
  std::lock_guard lock(brokenMu);
  return broken().contains(d);
}

void CloseDisplay(Display* d) {
  XCloseDisplay(d);
  std::lock_guard lock(brokenMu);
  broken().erase(d);
}

int LastError() { return lastXError; }
void ClearError() { lastXError = 0; }

}  // namespace td::x11

namespace td {
namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

// The pixels of one rectangle of the root window, refreshed by XShm when
// XDamage reports a change inside it.
class XSource : public FrameSource {
 public:
  static std::unique_ptr<XSource> Open(const FakeDisplay& out, int32_t* hr) {
    auto s = std::unique_ptr<XSource>(new XSource());
    if (!s->init(out)) {
      *hr = kEFail;
      return nullptr;
    }
    return s;
  }

  ~XSource() override {
    if (!dpy_) return;
    if (damage_) XDamageDestroy(dpy_.get(), damage_);
    if (region_) XFixesDestroyRegion(dpy_.get(), region_);
    if (image_) {
      if (attached_) XShmDetach(dpy_.get(), &shm_);
      XSync(dpy_.get(), False);
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  }

  int32_t Acquire(uint32_t timeoutMs, SourceFrame& frame) override {
    if (!damage_) return acquireByComparing(timeoutMs, frame);
    Display* d = dpy_.get();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each drawing arrives as an event with its rectangle, so finding what
    // changed costs no round trip to the server; the pixels are fetched
    // after the events were read, so a change during the copy comes with
    // the next call.
    std::vector<Rect> dirty;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != damageEvent_ + XDamageNotify) continue;
        const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        int l = std::max<int>(a.x, x_), t = std::max<int>(a.y, y_);
        int r = std::min<int>(a.x + a.width, x_ + width_), b = std::min<int>(a.y + a.height, y_ + height_);
        if (r <= l || b <= t) continue;  // changes elsewhere on the screen
        addDirty(dirty, Rect{l - x_, t - y_, r - x_, b - y_});
      }
      if (x11::Broken(d)) return kEFail;
      if (!dirty.empty() || first_) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return kEFail;
    }
    // The server keeps no region for raw reports worth having; emptied
    // without waiting for an answer.
    XDamageSubtract(d, damage_, None, None);

    x11::ClearError();
    // Only the band of rows that changed is fetched; the rest of the image
    // still holds the earlier picture, which is what the screen shows there.
    int top = 0, bottom = height_;
    if (!first_) {
      top = height_;
      bottom = 0;
      for (const Rect& r : dirty) {
        top = std::min<int>(top, r.top);
        bottom = std::max<int>(bottom, r.bottom);
      }
    }
    if (!grab(top, bottom)) return kEFail;
    frame.width = width_;
    frame.height = height_;
    frame.pitch = image_->bytes_per_line;
    frame.pixels = reinterpret_cast<const uint8_t*>(image_->data);
    frame.newImage = true;
    frame.metadata = !first_;
    frame.dirty = std::move(dirty);
    first_ = false;
    return 1;
  }

 private:
  // A server without damage reports: the whole rectangle is grabbed and
  // compared with the picture before, polling until the timeout.
  int32_t acquireByComparing(uint32_t timeoutMs, SourceFrame& frame) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const size_t pitch = static_cast<size_t>(image_->bytes_per_line), n = pitch * height_;
    for (;;) {
      if (x11::Broken(dpy_.get())) return kEFail;
      x11::ClearError();
      if (!grab(0, height_)) return kEFail;
      const uint8_t* now = reinterpret_cast<const uint8_t*>(image_->data);
      std::vector<Rect> dirty;
      if (first_ || previous_.size() != n) {
        previous_.assign(now, now + n);
      } else if (std::optional<Rect> r = changedRect(now, pitch)) {
        for (int y = r->top; y < r->bottom; y++) {
          std::memcpy(previous_.data() + y * pitch, now + y * pitch, static_cast<size_t>(width_) * 4);
        }
        dirty.push_back(*r);
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
        continue;
      }
      frame.width = width_;
      frame.height = height_;
      frame.pitch = image_->bytes_per_line;
      frame.pixels = now;
      frame.newImage = true;
      frame.metadata = !first_;
      frame.dirty = std::move(dirty);
      first_ = false;
      return 1;
    }
  }

  // Rectangles past a few dozen become their bounding box: a busy screen
  // sends thousands, and only the band of rows and the share are used.
  static void addDirty(std::vector<Rect>& dirty, const Rect& r) {
    constexpr size_t kMaxRects = 64;
    if (dirty.size() < kMaxRects) {
      dirty.push_back(r);
      return;
    }
    Rect box = r;
    for (const Rect& q : dirty) {
      box = Rect{std::min(box.left, q.left), std::min(box.top, q.top), std::max(box.right, q.right),
                 std::max(box.bottom, q.bottom)};
    }
    dirty.assign(1, box);
  }

  // The smallest rectangle holding every pixel that differs from `previous_`.
  std::optional<Rect> changedRect(const uint8_t* now, size_t pitch) const {
    const size_t row = static_cast<size_t>(width_) * 4;
    Rect r{width_, height_, 0, 0};
    for (int y = 0; y < height_; y++) {
      const uint8_t* a = now + y * pitch;
      const uint8_t* b = previous_.data() + y * pitch;
      if (std::memcmp(a, b, row) == 0) continue;
      int l = 0, e = width_;
      while (std::memcmp(a + l * 4, b + l * 4, 4) == 0) l++;
      while (std::memcmp(a + (e - 1) * 4, b + (e - 1) * 4, 4) == 0) e--;
      r.left = std::min(r.left, l);
      r.right = std::max(r.right, e);
      r.top = std::min(r.top, y);
      r.bottom = y + 1;
    }
    if (r.right <= r.left) return std::nullopt;
    return r;
  }

  bool init(const FakeDisplay& out) {
    dpy_ = x11::Connect();
    if (!dpy_) return false;
    Display* d = dpy_.get();
    int shmMajor, shmMinor;
    Bool pixmaps;
    int errBase;
    if (!XShmQueryVersion(d, &shmMajor, &shmMinor, &pixmaps)) return false;
    int fixesEvent;
    // Without damage reports (or the regions they come in) the source
    // grabs and compares instead.
    const bool reports = XDamageQueryExtension(d, &damageEvent_, &errBase) &&
                         XFixesQueryExtension(d, &fixesEvent, &errBase);
    int screen = DefaultScreen(d);
    root_ = RootWindow(d, screen);
    screenWidth_ = DisplayWidth(d, screen);
    screenHeight_ = DisplayHeight(d, screen);
    x_ = out.x;
    y_ = out.y;
    width_ = out.width;
    height_ = out.height;
    if (width_ <= 0 || height_ <= 0) return false;
    if (DefaultDepth(d, screen) < 24) return false;
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                             &shm_, width_, height_);
    if (!image_ || image_->bits_per_pixel != 32) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return false;
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    x11::ClearError();
    if (!XShmAttach(d, &shm_)) return false;
    XSync(d, False);
    if (x11::LastError()) return false;
    attached_ = true;
    if (!reports) return true;
    damage_ = XDamageCreate(d, root_, XDamageReportRawRectangles);
    XSync(d, False);
    return damage_ != 0 && !x11::LastError();
  }

  // Rows [top, bottom) of the display's rectangle into the image; parts
  // outside the X screen are black.
  bool grab(int top, int bottom) {
    Display* d = dpy_.get();
    bool inside = x_ >= 0 && y_ >= 0 && x_ + width_ <= screenWidth_ && y_ + height_ <= screenHeight_;
    if (inside && top == 0 && bottom == height_) {
      return XShmGetImage(d, root_, image_, x_, y_, AllPlanes) && !x11::LastError();
    }
    if (inside) {
      // A band image over the same segment: the server writes its rows in place.
      XImage band = *image_;
      band.height = bottom - top;
      band.data = image_->data + static_cast<size_t>(top) * image_->bytes_per_line;
      return XShmGetImage(d, root_, &band, x_, y_ + top, AllPlanes) && !x11::LastError();
    }
    std::memset(image_->data, 0, static_cast<size_t>(image_->bytes_per_line) * height_);
    int l = std::max(x_, 0), t = std::max(y_, 0);
    int r = std::min(x_ + width_, screenWidth_), b = std::min(y_ + height_, screenHeight_);
    if (r <= l || b <= t) return true;
    XImage* part = XGetImage(d, root_, l, t, r - l, b - t, AllPlanes, ZPixmap);
    if (!part) return false;
    for (int row = 0; row < b - t; row++) {
      std::memcpy(image_->data + static_cast<size_t>(row + t - y_) * image_->bytes_per_line + (l - x_) * 4,
                  part->data + static_cast<size_t>(row) * part->bytes_per_line, (r - l) * 4);
    }
    XDestroyImage(part);
    return true;
  }

  XSource() = default;
  x11::DisplayPtr dpy_;
  Window root_ = 0;
  int screenWidth_ = 0, screenHeight_ = 0;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  XImage* image_ = nullptr;
  bool first_ = true;
  std::vector<uint8_t> previous_;  // the last picture, where the server reports no damage
};

}  // namespace

std::unique_ptr<FrameSource> OpenFrameSource(const FakeDisplay& output, int32_t* hr) {
  return XSource::Open(output, hr);
}

// logind's lock state of this process's session, or the screen saver's.
bool BackingSessionLocked() { return platform::session::Default().Locked(); }

// The screen locker is one more client of the same display.
bool BackingLockScreenOnInputDesktop() { return true; }

namespace {

// The X screen's displays as RandR describes them (its monitors, else the
// CRTCs that show an output), read again when the server announces a
// change and at least once a second while asked, since user-made monitors
// change without a notice. Without RandR, or with nothing lit, one display
// covers the screen.
class Topology {
 public:
  bool Displays(std::vector<FakeDisplay>& out, uint64_t& serial) {
    std::lock_guard lock(mu_);
    if (!refreshLocked(true)) return false;
    out = cache_;
    serial = serial_;
    return true;
  }
  uint64_t Serial() {
    std::lock_guard lock(mu_);
    refreshLocked(false);
    return serial_;
  }

 private:
  static constexpr auto kStale = std::chrono::seconds(1);

  // Connects on first use; re-reads when notified, or when `asked` and the
  // cache is stale. False when there is no X server.
  bool refreshLocked(bool asked) {
    if (dpy_ && x11::Broken(dpy_.get())) dpy_.reset();
    if (!dpy_) {
      dpy_ = x11::Connect();
      if (!dpy_) return false;
      Display* d = dpy_.get();
      int errBase = 0, major = 0, minor = 0;
      randr_ = XRRQueryExtension(d, &rrEvent_, &errBase) && XRRQueryVersion(d, &major, &minor) &&
               (major > 1 || minor >= 2);
      monitors_ = randr_ && (major > 1 || minor >= 5);
      if (randr_) {
        XRRSelectInput(d, DefaultRootWindow(d),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      }
      stale_ = true;
    }
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      XRRUpdateConfiguration(&ev);  // keeps the screen size Xlib reports current
      if (randr_ && (ev.type == rrEvent_ + RRScreenChangeNotify || ev.type == rrEvent_ + RRNotify)) stale_ = true;
    }
    if (x11::Broken(d)) {
      dpy_.reset();
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (!stale_ && !(asked && now - readAt_ >= kStale)) return true;
    std::vector<FakeDisplay> list = read();
    stale_ = false;
    readAt_ = now;
    if (list != cache_) {
      cache_ = std::move(list);
      serial_++;
    }
    return true;
  }

  // The screen's dots per inch, which X applies to every display alike.
  int dpi() {
    Display* d = dpy_.get();
    int s = DefaultScreen(d);
    int mm = DisplayWidthMM(d, s);
    return mm > 0 ? static_cast<int>(std::lround(DisplayWidth(d, s) * 25.4 / mm)) : 96;
  }

  std::vector<FakeDisplay> read() {
    Display* d = dpy_.get();
    std::vector<FakeDisplay> out;
    x11::ClearError();
    if (randr_) out = monitors_ ? readMonitors() : readCrtcs();
    if (x11::LastError()) out.clear();
    if (out.empty()) {
      FakeDisplay whole;  // \\.\DISPLAY1
      int s = DefaultScreen(d);
      whole.width = DisplayWidth(d, s);
      whole.height = DisplayHeight(d, s);
      whole.dpi = dpi();
      if (whole.width > 0 && whole.height > 0) out.push_back(whole);
    }
    return out;
  }

  std::vector<FakeDisplay> readMonitors() {
    Display* d = dpy_.get();
    Window root = DefaultRootWindow(d);
    std::vector<FakeDisplay> out;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
    if (!monitors) return out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    for (int i = 0; i < n && out.size() < kMaxDisplays; i++) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      FakeDisplay f;
      f.device = atomName(m.name);
      f.x = m.x;
      f.y = m.y;
      f.width = m.width;
      f.height = m.height;
      f.dpi = dpi();
      f.primary = m.primary != 0;
      if (res && m.noutput > 0) describe(res, m.outputs[0], f);
      out.push_back(f);
    }
    if (res) XRRFreeScreenResources(res);
    XRRFreeMonitors(monitors);
    return finishPrimary(out);
  }

  std::vector<FakeDisplay> readCrtcs() {
    Display* d = dpy_.get();
    Window root = DefaultRootWindow(d);
    std::vector<FakeDisplay> out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return out;
    RROutput primary = XRRGetOutputPrimary(d, root);
    for (int i = 0; i < res->noutput && out.size() < kMaxDisplays; i++) {
      XRROutputInfo* o = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (!o) continue;
      XRRCrtcInfo* c = o->crtc ? XRRGetCrtcInfo(d, res, o->crtc) : nullptr;
      if (c && c->width > 0 && c->height > 0 && o->connection != RR_Disconnected) {
        FakeDisplay f;
        f.device = std::string(o->name, static_cast<size_t>(std::max(o->nameLen, 0)));
        f.x = c->x;
        f.y = c->y;
        f.width = static_cast<int>(c->width);
        f.height = static_cast<int>(c->height);
        f.dpi = dpi();
        f.primary = res->outputs[i] == primary;
        describe(res, res->outputs[i], f);
        out.push_back(f);
      }
      if (c) XRRFreeCrtcInfo(c);
      XRRFreeOutputInfo(o);
    }
    XRRFreeScreenResources(res);
    return finishPrimary(out);
  }

  // The rotation of the output's CRTC and the monitor's name from its EDID.
  void describe(XRRScreenResources* res, RROutput output, FakeDisplay& f) {
    Display* d = dpy_.get();
    if (XRROutputInfo* o = XRRGetOutputInfo(d, res, output)) {
      if (XRRCrtcInfo* c = o->crtc ? XRRGetCrtcInfo(d, res, o->crtc) : nullptr) {
        Rotation r = c->rotation & 0xF;
        f.rotation = r == RR_Rotate_90 ? 90 : r == RR_Rotate_180 ? 180 : r == RR_Rotate_270 ? 270 : 0;
        XRRFreeCrtcInfo(c);
      }
      XRRFreeOutputInfo(o);
    }
    f.name = edidName(output);
  }

  // No display marked primary: the (0, 0) rule of Windows decides.
  static std::vector<FakeDisplay> finishPrimary(std::vector<FakeDisplay> list) {
    bool any = std::any_of(list.begin(), list.end(), [](const FakeDisplay& f) { return f.primary.value_or(false); });
    if (!any) {
      for (FakeDisplay& f : list) f.primary.reset();
    }
    return list;
  }

  std::string atomName(Atom a) {
    char* n = a ? XGetAtomName(dpy_.get(), a) : nullptr;
    std::string out = n ? n : "";
    if (n) XFree(n);
    return out.substr(0, 64);
  }

  // The display product name (descriptor 0xFC) of the output's EDID, or "".
  std::string edidName(RROutput output) {
    Display* d = dpy_.get();
    Atom edid = XInternAtom(d, RR_PROPERTY_RANDR_EDID, True);
    if (!edid) return "";
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XRRGetOutputProperty(d, output, edid, 0, 64, False, False, AnyPropertyType, &type, &format, &n, &after,
                             &data) == Success &&
        data && format == 8 && n >= 128) {
      for (int at = 54; at + 18 <= 126; at += 18) {
        const unsigned char* b = data + at;
        if (b[0] != 0 || b[1] != 0 || b[3] != 0xFC) continue;
        for (int i = 5; i < 18 && b[i] != 0x0A && b[i] != 0; i++) out += b[i] >= 0x20 && b[i] < 0x7F ? b[i] : '?';
        break;
      }
    }
    if (data) XFree(data);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  static constexpr size_t kMaxDisplays = 32;

  std::mutex mu_;
  x11::DisplayPtr dpy_;             // guarded by mu_
  bool randr_ = false, monitors_ = false;  // guarded by mu_
  int rrEvent_ = 0;                 // guarded by mu_
  bool stale_ = true;               // guarded by mu_
  std::chrono::steady_clock::time_point readAt_;  // guarded by mu_
  std::vector<FakeDisplay> cache_;  // guarded by mu_
  uint64_t serial_ = 0;             // guarded by mu_
};

Topology& topology() {
  static Topology* t = new Topology();  // never destroyed: used by detached C callers
  return *t;
}

}  // namespace

bool BackingDisplays(std::vector<FakeDisplay>& out, uint64_t& serial) { return topology().Displays(out, serial); }

uint64_t BackingTopologySerial() { return topology().Serial(); }

// Defined in linux_modes.cpp and named here, so that a static link that
// takes this file takes that one too.
bool BackingModes(BackingModeState& out) { return x11::ReadModes(out); }
uint32_t BackingSetMode(const Mode& mode) { return x11::SetMode(mode); }
void BackingKeepMode(const std::optional<Mode>& mode) { x11::KeepMode(mode); }

}  // namespace td

extern "C" const char* td_capture_method(void) { return "X11 XShm with XDamage"; }

namespace td {
namespace {

// The screen copy behind td_gdi_capture. The rectangle comes through a
// shared-memory image kept from call to call: XGetImage sends every picture
// through the X socket into freshly allocated memory, tens of milliseconds
// for a full screen, once per frame of a machine-wide session.
class ScreenCopy {
 public:
  uint32_t Copy(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
    std::lock_guard lock(mu_);
    if (!connect()) return TD_ERROR_GEN_FAILURE;
    Display* d = dpy_.get();
    int s = DefaultScreen(d);
    int sw = DisplayWidth(d, s), sh = DisplayHeight(d, s);
    int l = std::max(x, 0), t = std::max(y, 0);
    int r = std::min(x + width, sw), b = std::min(y + height, sh);
    if (l != x || t != y || r != x + width || b != y + height) {
      std::memset(dst, 0, static_cast<size_t>(width) * height * 4);  // off the screen: black
    }
    if (r <= l || b <= t) return 0;
    x11::ClearError();
    const char* src = nullptr;
    int pitch = 0;
    XImage* img = nullptr;
    if (image(d, r - l, b - t) && XShmGetImage(d, RootWindow(d, s), image_, l, t, AllPlanes) &&
        !x11::LastError()) {
      src = image_->data;
      pitch = image_->bytes_per_line;
    } else {
      x11::ClearError();
      img = XGetImage(d, RootWindow(d, s), l, t, r - l, b - t, AllPlanes, ZPixmap);
      if (!img || x11::LastError()) {
        if (img) XDestroyImage(img);
        return TD_ERROR_GEN_FAILURE;
      }
      src = img->data;
      pitch = img->bytes_per_line;
    }
    for (int row = 0; row < b - t; row++) {
      std::memcpy(dst + (static_cast<size_t>(row + t - y) * width + (l - x)) * 4,
                  src + static_cast<size_t>(row) * pitch, static_cast<size_t>(r - l) * 4);
    }
    if (img) XDestroyImage(img);
    return 0;
  }

  // The rows of the rectangle the server drew into since the last call, from
  // a damage record over the root window; false when unknown.
  bool Changes(int32_t x, int32_t y, int32_t width, int32_t height, int32_t& top, int32_t& bottom) {
    std::lock_guard lock(mu_);
    top = bottom = 0;
    if (!connect() || noDamage_) return false;
    Display* d = dpy_.get();
    bool known = true;
    if (!damage_) {
      int errBase = 0, fixesEvent = 0;
      if (!XDamageQueryExtension(d, &damageEvent_, &errBase) || !XFixesQueryExtension(d, &fixesEvent, &errBase)) {
        noDamage_ = true;
        return false;
      }
      x11::ClearError();
      damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(d, nullptr, 0);
      XSync(d, False);
      if (!damage_ || !region_ || x11::LastError()) {
        noDamage_ = true;
        return false;
      }
      known = false;  // what was drawn before the record existed is not in it
    }
    // The notices only say that something was drawn; the region says where.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &n);
    if (x11::Broken(d)) return false;
    const bool sameRect = known && x == damageX_ && y == damageY_ && width == damageW_ && height == damageH_;
    damageX_ = x, damageY_ = y, damageW_ = width, damageH_ = height;
    top = height;
    for (int i = 0; i < n; i++) {
      const int l = std::max<int>(rects[i].x, x), r = std::min<int>(rects[i].x + rects[i].width, x + width);
      const int t = std::max<int>(rects[i].y, y), b = std::min<int>(rects[i].y + rects[i].height, y + height);
      if (r <= l || b <= t) continue;
      top = std::min(top, t - y);
      bottom = std::max(bottom, b - y);
    }
    if (rects) XFree(rects);
    if (bottom <= top) top = bottom = 0;
    return sameRect;
  }

 private:
  // A shared image of w x h, made again when the size changes; false when
  // the server offers no shared memory (the caller then asks by socket).
  bool image(Display* d, int w, int h) {
    if (image_ && image_->width == w && image_->height == h) return true;
    release(d);
    if (noShm_) return false;
    int s = DefaultScreen(d);
    if (!XShmQueryExtension(d) || DefaultDepth(d, s) < 24) {
      noShm_ = true;
      return false;
    }
    image_ = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &shm_, w, h);
    bool ok = image_ && image_->bits_per_pixel == 32;
    if (ok) {
      shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
      ok = shm_.shmid >= 0;
    }
    if (ok) {
      shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
      shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
      ok = shm_.shmaddr != reinterpret_cast<char*>(-1);
    }
    if (ok) {
      image_->data = shm_.shmaddr;
      shm_.readOnly = False;
      x11::ClearError();
      ok = XShmAttach(d, &shm_);
      XSync(d, False);
      ok = ok && !x11::LastError();
      attached_ = ok;
    }
    if (!ok) {
      release(d);
      noShm_ = true;
    }
    return ok;
  }

  void release(Display* d) {
    if (image_) {
      if (attached_) XShmDetach(d, &shm_);
      XSync(d, False);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    attached_ = false;
  }

  // Connects, or connects again after the server went away; false when
  // there is no server.
  bool connect() {
    // A process may be pointed at another display (tests are); the copy
    // follows it.
    const char* name = std::getenv("DISPLAY");
    if (dpy_ && (name ? name : "") != displayName_) {
      release(dpy_.get());
      dpy_.reset();
    }
    if (dpy_ && x11::Broken(dpy_.get())) {
      release(dpy_.get());
      dpy_.reset();
      noShm_ = false;
      damage_ = 0;  // went with the connection
      region_ = 0;
      noDamage_ = false;
    }
    if (!dpy_) {
      noShm_ = false;
      damage_ = 0;
      region_ = 0;
      noDamage_ = false;
      displayName_ = name ? name : "";
      dpy_ = x11::Connect();
    }
    return dpy_ != nullptr;
  }

  std::mutex mu_;
  x11::DisplayPtr dpy_;       // guarded by mu_
  std::string displayName_;   // guarded by mu_: the DISPLAY it was opened on
  int damageEvent_ = 0;       // guarded by mu_
  Damage damage_ = 0;         // guarded by mu_
  XserverRegion region_ = 0;  // guarded by mu_
  bool noDamage_ = false;     // guarded by mu_: the server reports no drawing
  int32_t damageX_ = 0, damageY_ = 0, damageW_ = 0, damageH_ = 0;  // guarded by mu_
  XShmSegmentInfo shm_{};     // guarded by mu_
  XImage* image_ = nullptr;   // guarded by mu_
  bool attached_ = false;     // guarded by mu_
  bool noShm_ = false;        // guarded by mu_
};

}  // namespace
}  // namespace td

namespace {

td::ScreenCopy& screenCopy() {
  static td::ScreenCopy* copy = new td::ScreenCopy();  // never destroyed: used by detached C callers
  return *copy;
}

}  // namespace

extern "C" uint32_t td_gdi_capture(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!dst || width <= 0 || height <= 0) return TD_ERROR_GEN_FAILURE;
  return screenCopy().Copy(dst, x, y, width, height);
}

extern "C" int32_t td_gdi_damage(int32_t x, int32_t y, int32_t width, int32_t height, int32_t* top,
                                 int32_t* bottom) {
  int32_t t = 0, b = 0;
  const bool known = width > 0 && height > 0 && screenCopy().Changes(x, y, width, height, t, b);
  if (top) *top = t;
  if (bottom) *bottom = b;
  return known ? 1 : 0;
}
