// How soon the connection notice is back on top after another client raises
// a window over it, under a private Xvfb: 51 raises, each timed from the
// other client's raise reaching the server until the server stacks the bar
// above again. Prints the median and the worst; the target is 100 ms.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/platform/td/td.h"
#include "internal/platform/td/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 51;

Window topChild(Display* d) {
  Window r, parent, *children = nullptr;
  unsigned n = 0;
  Window top = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n) && n > 0) top = children[n - 1];
  if (children) XFree(children);
  return top;
}

bool isNotice(Display* d, Window w) {
  XClassHint cls{};
  if (!w || !XGetClassHint(d, w, &cls)) return false;
  bool ours = cls.res_class && std::strcmp(cls.res_class, "TaviloConnectionNotice") == 0;
  XFree(cls.res_name);
  XFree(cls.res_class);
  return ours;
}

}  // namespace

int main() {
  XInitThreads();
  td::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::printf("notice_bench: skipped: %s\n", xvfb.why().c_str());
    return 0;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (td_notice_show() != 0) {
    std::printf("notice_bench: the notice did not come up\n");
    return 1;
  }
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window other = XCreateWindow(d, DefaultRootWindow(d), 600, 0, 800, 120, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(d, other);
  XSync(d, False);
  auto backOnTop = [&] {
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (!isNotice(d, topChild(d))) {
      if (Clock::now() > end) return false;
    }
    return true;
  };
  if (!backOnTop()) {
    std::printf("notice_bench: the notice never came back on top\n");
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < kRounds; i++) {
    XRaiseWindow(d, other);
    XSync(d, False);
    Clock::time_point raised = Clock::now();
    if (!backOnTop()) {
      std::printf("notice_bench: the notice stayed covered\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - raised).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("notice raised again: median %.3f ms\n", ms[ms.size() / 2]);
  std::printf("notice raised again: worst %.3f ms\n", ms.back());
  td_notice_hide();
  XCloseDisplay(d);
  return 0;
}
