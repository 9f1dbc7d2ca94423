#include "e2e/quality/x_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    GC gc = DefaultGC(dpy, screen);
    std::mt19937 rng(1);
    std::vector<XImage*> images;
    for (int n = 0; n < 6; n++) {
      auto* data = static_cast<char*>(std::malloc(size_t(width) * height * 4));
      auto* px = reinterpret_cast<uint32_t*>(data);
      for (int by = 0; by < height; by += 8) {
        for (int bx = 0; bx < width; bx += 8) {
          const uint32_t c = rng() & 0xFFFFFF;
          for (int y = by; y < std::min(by + 8, height); y++) {
            std::fill(px + size_t(y) * width + bx, px + size_t(y) * width + std::min(bx + 8, width), c);
          }
        }
      }
      images.push_back(XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, data,
                                    width, height, 32, 0));
    }
    for (size_t i = 0; !stop.stop_requested(); i++) {
      XPutImage(dpy, root, gc, images[i % images.size()], 0, 0, 0, 0, width, height);
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (XImage* img : images) XDestroyImage(img);
    XCloseDisplay(dpy);
  });
}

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

}  // namespace qualitytest
