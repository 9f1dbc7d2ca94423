// The X11 backing's side of the td contract test: a private Xvfb.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "internal/platform/td/xvfb.h"

namespace td {

std::string PrepareScreen(int width, int height) {
  XInitThreads();
  // Stopped when the test program ends, however it ends: the server is tied
  // to this thread (the test program's main thread).
  static Xvfb xvfb(width, height);
  if (!xvfb.ok()) return xvfb.why();
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  return "";
}

// Xvfb's one RandR output.
std::u16string DefaultDevice() { return u"screen"; }

void OfferFrame(int, int) {}  // a new source always delivers its first picture

void ChangeScreen() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x3060a0);
  XFillRectangle(d, root, gc, 10, 10, 40, 30);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace td
