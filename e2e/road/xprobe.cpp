// An X client the end-to-end tests and benchmarks drive by lines on stdin,
// answering on stdout: it owns a window that shows pictures at known places,
// reports the keys and buttons that reach it, reads the pointer, flips a
// marker (stamped on the wall clock right after XSync) and can repaint its
// whole window every frame.
//
//   window X Y W H          a focused window there, black       -> ok
//   fill X Y W H RRGGBB     a rectangle in window coordinates   -> ok MS
//   flip X Y W H            white <-> black there               -> flipped white|black MS
//   keyflip X Y W H | keyflip off  each key press that reaches the  -> ok
//                           window flips there at once, before it is reported
//                           (input to photon without a round trip through stdin):
//                           -> key NAME flipped white|black MS
//   paint on|off            repaint the whole window each frame -> ok
//                           (smooth colours, different everywhere each time)
//   tick X Y W H | tick off a rectangle there alternates between two  -> ok
//                           greys each frame (a small steady change)
//   pointer                                                     -> pointer X Y
//   pixel X Y               the screen's colour there           -> pixel RRGGBB
//   click X Y               button 1 pressed and released there -> ok
//                           (XTest, as a person's mouse: whatever
//                           window is there gets it)
//   (events)                                                    -> key NAME | button N X Y
//
// MS is CLOCK_REALTIME in milliseconds, with a fraction.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/rig/smooth_colours.h"

namespace {

double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Probe {
  Display* dpy = nullptr;
  int screen = 0;
  Window win = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
  bool painting = false;
  bool ticking = false;
  int tickRect[4] = {0, 0, 0, 0};
  unsigned tickCount = 0;
  bool flipWhite = false;
  bool keyFlip = false;
  int keyFlipRect[4] = {0, 0, 0, 0};
  std::vector<Pixmap> frames;
  size_t frame = 0;

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, win, gc, x, y, unsigned(w), unsigned(h));
    XSync(dpy, False);
  }

  // Smooth random colours, different everywhere in each picture, kept in the
  // server as pixmaps: a repaint is one copy there, not a screen through
  // the socket, and an encoder can follow them on a narrow link.
  void makeFrames() {
    if (!frames.empty()) return;
    std::vector<uint32_t> px(size_t(width) * height);
    for (uint32_t n = 0; n < 6; n++) {
      rig::SmoothColours(px, width, height, n);
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(px.data()), unsigned(width), unsigned(height), 32, 0);
      Pixmap pm = XCreatePixmap(dpy, win, unsigned(width), unsigned(height), unsigned(DefaultDepth(dpy, screen)));
      XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, unsigned(width), unsigned(height));
      img->data = nullptr;  // px stays ours
      XDestroyImage(img);
      frames.push_back(pm);
    }
    XSync(dpy, False);
  }

  void tickFrame() {
    fill(tickRect[0], tickRect[1], tickRect[2], tickRect[3], tickCount++ % 2 ? 0x444444 : 0x222222);
    XSync(dpy, False);
  }

  void paintFrame() {
    XCopyArea(dpy, frames[frame++ % frames.size()], win, gc, 0, 0, unsigned(width), unsigned(height), 0, 0);
    XSync(dpy, False);
  }

  // White <-> black there; "flipped white|black MS", stamped after XSync.
  std::string flip(int x, int y, int w, int h) {
    flipWhite = !flipWhite;
    fill(x, y, w, h, flipWhite ? 0xFFFFFF : 0x000000);
    const double at = wallMs();
    char buf[96];
    std::snprintf(buf, sizeof buf, "flipped %s %.3f", flipWhite ? "white" : "black", at);
    return buf;
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    int x = 0, y = 0, w = 0, h = 0;
    if (verb == "window") {
      in >> x >> y >> w >> h;
      if (win || w <= 0 || h <= 0) return say("error window");
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = BlackPixel(dpy, screen);
      a.event_mask = KeyPressMask | ButtonPressMask | ExposureMask;
      win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
      width = w;
      height = h;
      gc = XCreateGC(dpy, win, 0, nullptr);
      XSetGraphicsExposures(dpy, gc, False);  // no NoExpose event per copy
      XMapRaised(dpy, win);
      XSync(dpy, False);
      XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
      XSync(dpy, False);
      return say("ok");
    }
    if (verb == "pixel") {
      // What the screen shows there, whoever drew it: a grab of the root window.
      in >> x >> y;
      XImage* img = XGetImage(dpy, RootWindow(dpy, screen), x, y, 1, 1, AllPlanes, ZPixmap);
      if (!img) return say("error pixel");
      char buf[32];
      std::snprintf(buf, sizeof buf, "pixel %06lx", XGetPixel(img, 0, 0) & 0xFFFFFF);
      XDestroyImage(img);
      return say(buf);
    }
    if (verb == "click") {
      in >> x >> y;
      if (!XTestFakeMotionEvent(dpy, screen, x, y, CurrentTime) || !XTestFakeButtonEvent(dpy, 1, True, CurrentTime) ||
          !XTestFakeButtonEvent(dpy, 1, False, CurrentTime))
        return say("error click");
      XSync(dpy, False);
      return say("ok");
    }
    if (!win) return say("error no window");
    if (verb == "fill") {
      std::string hex;
      in >> x >> y >> w >> h >> hex;
      fill(x, y, w, h, std::strtoul(hex.c_str(), nullptr, 16));
      return say("ok " + std::to_string(wallMs()));
    }
    if (verb == "flip") {
      in >> x >> y >> w >> h;
      return say(flip(x, y, w, h));
    }
    if (verb == "keyflip") {
      if (!(in >> x >> y >> w >> h)) {
        keyFlip = false;
        return say("ok");
      }
      keyFlip = w > 0 && h > 0;
      keyFlipRect[0] = x, keyFlipRect[1] = y, keyFlipRect[2] = w, keyFlipRect[3] = h;
      return say("ok");
    }
    if (verb == "paint") {
      std::string on;
      in >> on;
      painting = on == "on";
      if (painting) makeFrames();
      return say("ok");
    }
    if (verb == "tick") {
      std::string first;
      in >> first;
      ticking = first != "off";
      if (ticking) {
        tickRect[0] = std::atoi(first.c_str());
        in >> tickRect[1] >> tickRect[2] >> tickRect[3];
      }
      return say("ok");
    }
    if (verb == "pointer") {
      Window r, c;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy, RootWindow(dpy, screen), &r, &c, &rx, &ry, &wx, &wy, &mask);
      return say("pointer " + std::to_string(rx) + " " + std::to_string(ry));
    }
    say("error unknown " + verb);
  }

  void events() {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == KeyPress) {
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::string line = std::string("key ") + (name ? name : "?");
        if (keyFlip) line += " " + flip(keyFlipRect[0], keyFlipRect[1], keyFlipRect[2], keyFlipRect[3]);
        say(line);
      } else if (e.type == ButtonPress) {
        say("button " + std::to_string(e.xbutton.button) + " " + std::to_string(e.xbutton.x_root) + " " +
            std::to_string(e.xbutton.y_root));
      }
    }
  }
};

}  // namespace

int main() {
  Probe p;
  p.dpy = XOpenDisplay(nullptr);
  if (!p.dpy) {
    std::fprintf(stderr, "xprobe: cannot open the display\n");
    return 1;
  }
  p.screen = DefaultScreen(p.dpy);
  say("ready");
  std::string pending;
  double lastPaint = 0;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(p.dpy), POLLIN, 0}};
    // About 30 pictures a second while painting.
    if (poll(fds, 2, p.painting || p.ticking ? 33 : 1000) < 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) p.command(line);
      }
    }
    p.events();
    if ((p.painting || p.ticking) && wallMs() - lastPaint >= 33) {
      if (p.painting) p.paintFrame();
      if (p.ticking) p.tickFrame();
      lastPaint = wallMs();
    }
  }
  for (Pixmap pm : p.frames) XFreePixmap(p.dpy, pm);
  XCloseDisplay(p.dpy);
  return 0;
}
