// X11 backing: the frame source (XDamage for dirty rectangles, XShm for the
// pixels of one display's rectangle of the X screen), the screen copy that
// stands in for GDI, and the screen size behind the default topology.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace td::x11 {
namespace {

thread_local int lastXError = 0;

int onXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code ? e->error_code : 1;
  return 0;
}

int onIOError(Display*) {
  // Xlib ends the process after this returns; nothing better can be done
  // once the server is gone.
  return 0;
}

}  // namespace

DisplayPtr Connect() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
  return DisplayPtr(XOpenDisplay(nullptr));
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
    Display* d = dpy_.get();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool damaged = false;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
      }
      if (damaged || first_) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
    // Take the damage before the pixels, so that a change during the copy
    // is reported by the next call.
    std::vector<Rect> dirty;
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &n);
    for (int i = 0; i < n; i++) {
      int l = std::max<int>(rects[i].x, x_), t = std::max<int>(rects[i].y, y_);
      int r = std::min<int>(rects[i].x + rects[i].width, x_ + width_);
      int b = std::min<int>(rects[i].y + rects[i].height, y_ + height_);
      if (r > l && b > t) dirty.push_back(Rect{l - x_, t - y_, r - x_, b - y_});
    }
    if (rects) XFree(rects);
    if (dirty.empty() && !first_) return 0;  // changes elsewhere on the screen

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
  bool init(const FakeDisplay& out) {
    dpy_ = x11::Connect();
    if (!dpy_) return false;
    Display* d = dpy_.get();
    int shmMajor, shmMinor;
    Bool pixmaps;
    int errBase;
    if (!XShmQueryVersion(d, &shmMajor, &shmMinor, &pixmaps)) return false;
    if (!XDamageQueryExtension(d, &damageEvent_, &errBase)) return false;
    int fixesEvent;
    if (!XFixesQueryExtension(d, &fixesEvent, &errBase)) return false;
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
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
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
};

}  // namespace

std::unique_ptr<FrameSource> OpenFrameSource(const FakeDisplay& output, int32_t* hr) {
  return XSource::Open(output, hr);
}

bool BackingScreen(int& width, int& height, int& dpi) {
  x11::DisplayPtr d = x11::Connect();
  if (!d) return false;
  int s = DefaultScreen(d.get());
  width = DisplayWidth(d.get(), s);
  height = DisplayHeight(d.get(), s);
  int mm = DisplayWidthMM(d.get(), s);
  dpi = mm > 0 ? static_cast<int>(std::lround(width * 25.4 / mm)) : 96;
  return width > 0 && height > 0;
}

}  // namespace td

extern "C" uint32_t td_gdi_capture(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!dst || width <= 0 || height <= 0) return TD_ERROR_GEN_FAILURE;
  static std::mutex mu;
  static td::x11::DisplayPtr dpy;
  std::lock_guard lock(mu);
  if (!dpy) dpy = td::x11::Connect();
  if (!dpy) return TD_ERROR_GEN_FAILURE;
  Display* d = dpy.get();
  int s = DefaultScreen(d);
  int sw = DisplayWidth(d, s), sh = DisplayHeight(d, s);
  std::memset(dst, 0, static_cast<size_t>(width) * height * 4);
  int l = std::max(x, 0), t = std::max(y, 0);
  int r = std::min(x + width, sw), b = std::min(y + height, sh);
  if (r <= l || b <= t) return 0;
  td::x11::ClearError();
  XImage* img = XGetImage(d, RootWindow(d, s), l, t, r - l, b - t, AllPlanes, ZPixmap);
  if (!img || td::x11::LastError()) {
    if (img) XDestroyImage(img);
    return TD_ERROR_GEN_FAILURE;
  }
  for (int row = 0; row < b - t; row++) {
    std::memcpy(dst + (static_cast<size_t>(row + t - y) * width + (l - x)) * 4,
                img->data + static_cast<size_t>(row) * img->bytes_per_line, (r - l) * 4);
  }
  XDestroyImage(img);
  return 0;
}
