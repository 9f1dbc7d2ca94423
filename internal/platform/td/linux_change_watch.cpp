// X11 change watch: a connection of its own with a damage record on the root
// window (one event each time the damage goes from empty to not empty) and
// XInput2 raw motion (the pointer moving anywhere on the screen), polled
// together with an eventfd that interrupts the wait.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

}  // namespace

struct td_change_watch {
  td::x11::DisplayPtr dpy;
  Damage damage = 0;
  int damageEvent = 0;
  int xiOpcode = -1;  // -1: no XInput2, the pointer is not watched
  int wake = -1;      // eventfd

  ~td_change_watch() {
    if (dpy && damage) XDamageDestroy(dpy.get(), damage);
    if (wake >= 0) close(wake);
  }

  bool open() {
    dpy = td::x11::Connect();
    if (!dpy) return false;
    Display* d = dpy.get();
    int errBase = 0;
    if (!XDamageQueryExtension(d, &damageEvent, &errBase)) return false;
    Window root = DefaultRootWindow(d);
    td::x11::ClearError();
    damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    int event = 0, error = 0, major = 2, minor = 0;
    if (XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error) &&
        XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
      XISelectEvents(d, root, &mask, 1);
    } else {
      xiOpcode = -1;
    }
    XSync(d, False);
    if (!damage || td::x11::LastError()) return false;
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake >= 0;
  }

  // Takes every queued event; true when one was a change.
  bool drain() {
    Display* d = dpy.get();
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damageEvent + XDamageNotify) {
        changed = true;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode &&
                 ev.xcookie.evtype == XI_RawMotion) {
        changed = true;
      }
    }
    if (changed) {
      // Empties the damage so that the next change sends a new event.
      XDamageSubtract(d, damage, None, None);
      XFlush(d);
    }
    return changed;
  }
};

extern "C" {

td_change_watch* td_change_watch_new(void) {
  auto* w = new (std::nothrow) td_change_watch();
  if (w && !w->open()) {
    delete w;
    return nullptr;
  }
  return w;
}

void td_change_watch_free(td_change_watch* w) { delete w; }

int32_t td_change_watch_wait(td_change_watch* w, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (w->drain()) return 1;
    if (td::x11::Broken(w->dpy.get())) return kEFail;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p[2] = {{ConnectionNumber(w->dpy.get()), POLLIN, 0}, {w->wake, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t n = 0;
      if (read(w->wake, &n, sizeof n) < 0) n = 0;
      return 0;
    }
    if (p[0].revents & (POLLERR | POLLHUP)) return kEFail;
  }
}

void td_change_watch_interrupt(td_change_watch* w) {
  const uint64_t one = 1;
  if (write(w->wake, &one, sizeof one) < 0) {
    // The counter is full: a wake-up is already pending.
  }
}

}  // extern "C"
