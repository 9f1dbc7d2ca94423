/*
 * Gives the quality tests an X client of their own: a screen that keeps changing, a changed root
 * cursor and a look at who owns the clipboard. Each part opens its own connection to the named
 * display, so no Xlib connection is shared between threads. The painting and the cursor last as
 * long as their objects, while the clipboard query is a single round.
 */
#include "e2e/quality/x_client.h"

#include "e2e/rig/smooth_colours.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace qualitytest {

struct Repainter::State {
  std::jthread thread;
};

Repainter::Repainter(const std::string& display, int width, int height) : state_(std::make_unique<State>()) {
  state_->thread = std::jthread([display, width, height](std::stop_token stop) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetGraphicsExposures(dpy, gc, False);  // no NoExpose event per copy
    // The pictures live in the server, so each repaint is one copy there
    // rather than a whole screen through the socket.
    std::vector<Pixmap> pictures;
    std::vector<uint32_t> px(size_t(width) * height);
    for (int n = 0; n < 6; n++) {
      rig::SmoothColours(px, width, height, uint32_t(n));
      // Zero bytes per line lets Xlib work out the row length: at 32 bits per pixel a 1366 pixel
      // row takes 5464 bytes, just as px packs it.
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(px.data()), width, height, 32, 0);
      Pixmap pm = XCreatePixmap(dpy, root, width, height, DefaultDepth(dpy, screen));
      XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, width, height);
      // XDestroyImage would otherwise free the vector's memory, which the next round draws into
      // again.
      img->data = nullptr;  // px stays ours
      XDestroyImage(img);
      pictures.push_back(pm);
    }
    XSync(dpy, False);
    for (size_t i = 0; !stop.stop_requested(); i++) {
      XCopyArea(dpy, pictures[i % pictures.size()], root, gc, 0, 0, width, height, 0, 0);
      // Waiting for the server here keeps copies from piling up; with the 25 ms sleep that allows
      // at most 40 repaints a second, above balanced mode's 30.
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (Pixmap pm : pictures) XFreePixmap(dpy, pm);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  });
}

// The jthread requests stop and joins, so the thread's cleanup is done before this returns.
Repainter::~Repainter() = default;

struct RootCursor::State {
  Display* dpy = nullptr;
  Cursor cursor = 0;
};

RootCursor::RootCursor(const std::string& display) : state_(std::make_unique<State>()) {
  state_->dpy = XOpenDisplay(display.c_str());
  if (!state_->dpy) return;
  state_->cursor = XCreateFontCursor(state_->dpy, XC_watch);
  XDefineCursor(state_->dpy, DefaultRootWindow(state_->dpy), state_->cursor);
  XSync(state_->dpy, False);
}

RootCursor::~RootCursor() {
  if (!state_->dpy) return;
  XUndefineCursor(state_->dpy, DefaultRootWindow(state_->dpy));
  XFreeCursor(state_->dpy, state_->cursor);
  XCloseDisplay(state_->dpy);
}

bool RootCursor::ok() const { return state_->dpy != nullptr; }

// Returns the owner's window ID, or 0 both when nobody owns the clipboard and when the display
// can't be opened.
unsigned long ClipboardOwner(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return 0;
  const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
  XCloseDisplay(dpy);
  return owner;
}

}  // namespace qualitytest
