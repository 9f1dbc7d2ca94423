// X11 backing: the main display's modes through RandR. The main display is
// the primary output (else the lit one at (0, 0), else the first lit one);
// its modes are those RandR lists for that output, sized as the desktop
// sees them under the CRTC's rotation. A switch sets the output's CRTC to
// the listed mode, growing or fitting the screen around it, with the server
// grabbed so that no client sees a half-made layout. The mode to come back
// to is kept in a property of the root window, so that it outlives the
// process (as the registry mode does on Windows) and ends with the server.
#include "internal/platform/td/linux_modes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace td::x11 {

int RefreshOf(unsigned long dotClock, unsigned hTotal, unsigned vTotal, unsigned long flags) {
  if (dotClock == 0 || hTotal == 0 || vTotal == 0) return 0;
  double hz = static_cast<double>(dotClock) / (static_cast<double>(hTotal) * vTotal);
  if (flags & RR_Interlace) hz *= 2;
  if (flags & RR_DoubleScan) hz /= 2;
  return hz < 1e6 ? static_cast<int>(std::lround(hz)) : 0;
}

namespace {

Size boxOf(const std::vector<Rect>& layout) {
  Size s;
  for (const Rect& r : layout) {
    s.width = std::max<int>(s.width, r.right);
    s.height = std::max<int>(s.height, r.bottom);
  }
  return s;
}

Size larger(Size a, Size b) { return {std::max(a.width, b.width), std::max(a.height, b.height)}; }

}  // namespace

std::optional<ScreenPlan> PlanScreen(Size screen, Size min, Size max, const std::vector<Rect>& before,
                                     const std::vector<Rect>& after) {
  Size need = boxOf(after);
  if (need.width > max.width || need.height > max.height) return std::nullopt;
  Size fitted = screen == boxOf(before) ? need : larger(screen, need);
  ScreenPlan plan;
  plan.after = larger(fitted, min);
  plan.during = larger(screen, plan.after);
  return plan;
}

}  // namespace td::x11

namespace td {
namespace {

struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using ResourcesPtr = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputPtr = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcPtr = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

constexpr int kMaxModes = 1024;  // of one output, as the server lists them
constexpr char kSavedProperty[] = "_TAVILO_SAVED_MODE";

struct Listed {
  Mode mode;
  RRMode id = None;
};

// The main display: its output, that output's CRTC and the modes listed.
struct Main {
  RROutput output = None;
  RRCrtc crtcId = None;
  OutputPtr info;
  CrtcPtr crtc;
  std::vector<Listed> modes;
};

bool sideways(Rotation r) { return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

class ModeControl {
 public:
  bool Modes(BackingModeState& out) {
    std::lock_guard lock(mu_);
    if (!ready()) return false;
    x11::ClearError();
    ResourcesPtr res(XRRGetScreenResourcesCurrent(dpy_.get(), root_));
    Main m;
    if (!res || !findMain(res.get(), m)) return false;
    out = BackingModeState{};
    for (const Listed& l : m.modes) out.modes.push_back(l.mode);
    out.current = Mode{static_cast<int>(m.crtc->width), static_cast<int>(m.crtc->height), 0, bpp()};
    for (const Listed& l : m.modes) {
      if (l.id == m.crtc->mode) out.current = l.mode;
    }
    out.saved = readSaved(m.output);
    return !x11::LastError();
  }

  uint32_t Set(const Mode& want) {
    std::lock_guard lock(mu_);
    if (!ready()) return TD_ERROR_GEN_FAILURE;
    Display* d = dpy_.get();
    XGrabServer(d);
    uint32_t code = setGrabbed(want);
    XUngrabServer(d);
    XSync(d, False);
    return code;
  }

  void Keep(const std::optional<Mode>& mode) {
    std::lock_guard lock(mu_);
    if (!ready()) return;
    Display* d = dpy_.get();
    x11::ClearError();
    Atom atom = XInternAtom(d, kSavedProperty, False);
    if (!mode) {
      XDeleteProperty(d, root_, atom);
    } else {
      ResourcesPtr res(XRRGetScreenResourcesCurrent(d, root_));
      Main m;
      if (!res || !findMain(res.get(), m)) return;
      long v[4] = {static_cast<long>(m.output), mode->width, mode->height, mode->refresh};
      XChangeProperty(d, root_, atom, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v), 4);
    }
    XSync(d, False);
  }

 private:
  // Connects on first use; false without an X server or RandR 1.2.
  bool ready() {
    if (dpy_ && x11::Broken(dpy_.get())) dpy_.reset();
    if (dpy_) return randr_;
    dpy_ = x11::Connect();
    if (!dpy_) return false;
    Display* d = dpy_.get();
    int event = 0, error = 0, major = 0, minor = 0;
    randr_ = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
             (major > 1 || minor >= 2);
    root_ = DefaultRootWindow(d);
    return randr_;
  }

  int bpp() {
    int depth = DefaultDepth(dpy_.get(), DefaultScreen(dpy_.get()));
    return depth >= 24 ? 32 : depth;
  }

  bool findMain(XRRScreenResources* res, Main& out) {
    Display* d = dpy_.get();
    RROutput primary = XRRGetOutputPrimary(d, root_);
    int first = -1, origin = -1, chosen = -1;
    for (int i = 0; i < res->noutput; i++) {
      OutputPtr o(XRRGetOutputInfo(d, res, res->outputs[i]));
      if (!o || !o->crtc || o->connection == RR_Disconnected) continue;
      CrtcPtr c(XRRGetCrtcInfo(d, res, o->crtc));
      if (!c || c->mode == None) continue;
      if (res->outputs[i] == primary) chosen = i;
      if (first < 0) first = i;
      if (origin < 0 && c->x == 0 && c->y == 0) origin = i;
    }
    if (chosen < 0) chosen = origin >= 0 ? origin : first;
    if (chosen < 0) return false;
    out.output = res->outputs[chosen];
    out.info.reset(XRRGetOutputInfo(d, res, out.output));
    if (!out.info || !out.info->crtc) return false;
    out.crtcId = out.info->crtc;
    out.crtc.reset(XRRGetCrtcInfo(d, res, out.crtcId));
    if (!out.crtc) return false;
    bool turned = sideways(out.crtc->rotation);
    int depth = bpp();
    for (int k = 0; k < out.info->nmode && k < kMaxModes; k++) {
      for (int j = 0; j < res->nmode; j++) {
        const XRRModeInfo& mi = res->modes[j];
        if (mi.id != out.info->modes[k]) continue;
        int w = static_cast<int>(turned ? mi.height : mi.width);
        int h = static_cast<int>(turned ? mi.width : mi.height);
        out.modes.push_back({Mode{w, h, x11::RefreshOf(mi.dotClock, mi.hTotal, mi.vTotal, mi.modeFlags), depth}, mi.id});
        break;
      }
    }
    return true;
  }

  // The root window's record, when it is well formed and names this output;
  // any client can write it, so anything else is no record.
  std::optional<Mode> readSaved(RROutput output) {
    Display* d = dpy_.get();
    Atom atom = XInternAtom(d, kSavedProperty, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Mode> out;
    if (XGetWindowProperty(d, root_, atom, 0, 4, False, XA_INTEGER, &type, &format, &n, &after, &data) ==
            Success &&
        data && type == XA_INTEGER && format == 32 && n == 4 && after == 0) {
      const long* v = reinterpret_cast<const long*>(data);
      bool sane = v[1] > 0 && v[1] <= 65535 && v[2] > 0 && v[2] <= 65535 && v[3] >= 0 && v[3] <= 10000;
      if (sane && static_cast<unsigned long>(v[0]) == output) {
        out = Mode{static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]), bpp()};
      }
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<Rect> layout(XRRScreenResources* res, RRCrtc changed, int width, int height) {
    std::vector<Rect> out;
    for (int i = 0; i < res->ncrtc; i++) {
      CrtcPtr c(XRRGetCrtcInfo(dpy_.get(), res, res->crtcs[i]));
      if (!c || c->mode == None) continue;
      bool mine = res->crtcs[i] == changed && width > 0;
      int w = mine ? width : static_cast<int>(c->width), h = mine ? height : static_cast<int>(c->height);
      out.push_back(Rect{c->x, c->y, c->x + w, c->y + h});
    }
    return out;
  }

  bool setScreen(x11::Size s) {
    Display* d = dpy_.get();
    int scr = DefaultScreen(d);
    // Millimetres that keep the screen's dots per inch.
    double mmPerPx = DisplayWidth(d, scr) > 0 && DisplayWidthMM(d, scr) > 0
                         ? static_cast<double>(DisplayWidthMM(d, scr)) / DisplayWidth(d, scr)
                         : 25.4 / 96;
    x11::ClearError();
    XRRSetScreenSize(d, root_, s.width, s.height, static_cast<int>(std::lround(s.width * mmPerPx)),
                     static_cast<int>(std::lround(s.height * mmPerPx)));
    XSync(d, False);
    return !x11::LastError();
  }

  uint32_t setGrabbed(const Mode& want) {
    Display* d = dpy_.get();
    x11::ClearError();
    ResourcesPtr res(XRRGetScreenResourcesCurrent(d, root_));
    Main m;
    if (!res || !findMain(res.get(), m)) return TD_ERROR_GEN_FAILURE;
    auto it = std::find_if(m.modes.begin(), m.modes.end(), [&](const Listed& l) { return SameMode(l.mode, want); });
    if (it == m.modes.end()) return TD_ERROR_NOT_SUPPORTED;
    if (it->id == m.crtc->mode) return 0;

    Window rootRet;
    int gx, gy;
    unsigned gw = 0, gh = 0, border, depth;
    if (!XGetGeometry(d, root_, &rootRet, &gx, &gy, &gw, &gh, &border, &depth)) return TD_ERROR_GEN_FAILURE;
    x11::Size screen{static_cast<int>(gw), static_cast<int>(gh)};
    x11::Size min, max;
    if (!XRRGetScreenSizeRange(d, root_, &min.width, &min.height, &max.width, &max.height)) {
      return TD_ERROR_GEN_FAILURE;
    }
    auto plan = x11::PlanScreen(screen, min, max, layout(res.get(), None, 0, 0),
                                layout(res.get(), m.crtcId, it->mode.width, it->mode.height));
    if (!plan) return TD_ERROR_GEN_FAILURE;
    if (plan->during != screen) {
      if (!setScreen(plan->during)) return TD_ERROR_GEN_FAILURE;
      res.reset(XRRGetScreenResourcesCurrent(d, root_));
      if (!res) {
        setScreen(screen);
        return TD_ERROR_GEN_FAILURE;
      }
    }
    x11::ClearError();
    Status s = XRRSetCrtcConfig(d, res.get(), m.crtcId, CurrentTime, m.crtc->x, m.crtc->y, it->id, m.crtc->rotation,
                                m.crtc->outputs, m.crtc->noutput);
    XSync(d, False);
    if (s != RRSetConfigSuccess || x11::LastError()) {
      if (plan->during != screen) setScreen(screen);
      return TD_ERROR_GEN_FAILURE;
    }
    // A screen left larger than the layout still shows all of it.
    if (plan->after != plan->during) setScreen(plan->after);
    return 0;
  }

  std::mutex mu_;
  x11::DisplayPtr dpy_;  // guarded by mu_
  bool randr_ = false;   // guarded by mu_
  Window root_ = 0;      // guarded by mu_
};

ModeControl& control() {
  static ModeControl* c = new ModeControl();  // never destroyed: used by detached C callers
  return *c;
}

}  // namespace

namespace x11 {

bool ReadModes(BackingModeState& out) { return control().Modes(out); }

uint32_t SetMode(const Mode& mode) { return control().Set(mode); }

void KeepMode(const std::optional<Mode>& mode) { control().Keep(mode); }

}  // namespace x11
}  // namespace td
