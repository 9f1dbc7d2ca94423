// TakeDamage plus the picture of a 1920x1080 screen under a private Xvfb,
// with 5 % and with all of the screen changed, against one memcpy of a whole
// 1920x1080x4 frame between two warm buffers. The picture is taken as the
// media pipeline takes it: in place through PictureView where the desktop
// offers it (Capture's own copy, for a caller that draws into its frame, is
// printed beside). Prints the medians of 101 rounds and the ratios, then the
// same memcpy and one round trip to the server in the state the capture runs
// in; bench/figures.json holds the goals.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/desktop/windows.h"
#include "internal/platform/td/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kRounds = 101;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  XInitThreads();
  td::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) {
    std::printf("desktop_bench: skipped: %s\n", xvfb.why().c_str());
    return 0;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, 0, 0);
  XMapWindow(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSync(dpy, False);

  auto opened = desktop::Open("");
  if (!opened.ok()) {
    std::printf("desktop_bench: %s\n", opened.error().Text().c_str());
    return 1;
  }
  desktop::Desktop& d = **opened;
  // Settle: the mapping's damage and the first picture.
  for (int i = 0; i < 50; i++) {
    d.TakeDamage();
    (void)d.Capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  auto* views = dynamic_cast<desktop::PictureView*>(&d);
  // The picture as the media pipeline reads it; `copied`: through Capture.
  auto picture = [&](bool copied) -> base::Error {
    if (views && !copied) {
      auto v = views->CaptureView();
      return v.ok() ? base::Error() : v.error();
    }
    auto f = d.Capture();
    return f.ok() ? base::Error() : f.error();
  };
  auto run = [&](int rows, bool copied) {
    std::vector<double> times, damageTimes;
    double damage = 0;
    for (int i = 0; i < kRounds; i++) {
      XSetForeground(dpy, gc, (i % 2) ? 0x204080 : 0x804020);
      XFillRectangle(dpy, win, gc, 0, 0, kW, rows);
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the damage event arrives
      auto start = Clock::now();
      damage = d.TakeDamage();
      auto mid = Clock::now();
      base::Error err = picture(copied);
      damageTimes.push_back(us(mid - start));
      auto took = Clock::now() - start;
      if (err || damage <= 0) std::printf("round %d: damage %g, %s\n", i, damage, err.Text().c_str());
      times.push_back(us(took));
    }
    std::printf("  last damage %.4f, TakeDamage alone: median %.0f us\n", damage, median(damageTimes));
    return median(times);
  };

  std::vector<uint8_t> a(static_cast<size_t>(kW) * kH * 4, 1), b(a.size(), 2);
  std::vector<double> copies;
  for (int i = 0; i < kRounds; i++) {
    std::memcpy(b.data(), a.data(), a.size());  // warm
    auto start = Clock::now();
    std::memcpy(a.data(), b.data(), a.size());
    copies.push_back(us(Clock::now() - start));
  }
  double copy = median(copies);
  std::printf("memcpy of 1920x1080x4: median %.0f us\n", copy);
  std::printf("the picture read %s\n", views ? "in place (PictureView), as the media pipeline reads it"
                                              : "through Capture");
  double five = run(kH / 20, false);
  std::printf("TakeDamage+Capture, 5%% changed: median %.0f us (%.2fx memcpy)\n", five, five / copy);
  double all = run(kH, false);
  std::printf("TakeDamage+Capture, all changed: median %.0f us (%.2fx memcpy)\n", all, all / copy);
  double fiveCopied = run(kH / 20, true);
  std::printf("with Capture's copy for a caller that draws: 5 %% changed %.0f us (%.2fx)\n", fiveCopied,
              fiveCopied / copy);
  double allCopied = run(kH, true);
  std::printf("with Capture's copy for a caller that draws: all changed %.0f us (%.2fx)\n", allCopied,
              allCopied / copy);

  // The baseline's copy runs back to back on warm buffers; the capture's one
  // copy (the server's, into the shared image) runs after the server drew the
  // whole screen and the bench slept. The same memcpy and one round trip to
  // the server in those conditions show what that state alone costs.
  std::vector<double> pausedCopies, trips;
  for (int i = 0; i < kRounds; i++) {
    XSetForeground(dpy, gc, (i % 2) ? 0x204080 : 0x804020);
    XFillRectangle(dpy, win, gc, 0, 0, kW, kH);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto start = Clock::now();
    std::memcpy(a.data(), b.data(), a.size());
    pausedCopies.push_back(us(Clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    start = Clock::now();
    XSync(dpy, False);
    trips.push_back(us(Clock::now() - start));
  }
  const double paused = median(pausedCopies);
  std::printf("the same memcpy after the whole screen was drawn and a 2 ms pause: median %.0f us (%.2fx memcpy); "
              "all changed is %.2fx of it\n",
              paused, paused / copy, all / paused);
  std::printf("one round trip to the X server after a 2 ms pause: median %.0f us\n", median(trips));
  d.Close();
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
