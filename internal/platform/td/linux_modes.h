// The arithmetic of the X11 backing's display modes, kept apart from the
// server so that it can be checked on its own: a RandR mode's refresh rate
// and the screen sizes a CRTC change passes through.
//
//   int hz = td::x11::RefreshOf(148500000, 2200, 1125, 0);  // 60
//   auto plan = td::x11::PlanScreen(screen, min, max, before, after);
//   if (!plan) ... the new layout doesn't fit the server's largest screen
#pragma once

#include <optional>
#include <vector>

#include "internal/platform/td/backing.h"

namespace td::x11 {

// Hertz, rounded, from the dot clock and the totals; doubled for interlaced
// and halved for double-scan modes (RandR's mode flags). 0 when the server
// gives no timings, as Xvfb doesn't.
int RefreshOf(unsigned long dotClock, unsigned hTotal, unsigned vTotal, unsigned long flags);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The screen while the CRTC changes (`during`, covering the old and the new
// layout) and once it has (`after`). A screen that fitted the old layout
// exactly is fitted to the new one; a larger one (a framebuffer of the
// user's choosing) is only grown.
struct ScreenPlan {
  Size during, after;
  bool operator==(const ScreenPlan&) const = default;
};

// Layouts are the rectangles of the lit CRTCs; nullopt when the new one
// doesn't fit in `max`.
std::optional<ScreenPlan> PlanScreen(Size screen, Size min, Size max, const std::vector<Rect>& before,
                                     const std::vector<Rect>& after);

// The backing's mode entry points (backing.h), defined here and reached
// from linux_td.cpp.
bool ReadModes(BackingModeState& out);
uint32_t SetMode(const Mode& mode);
void KeepMode(const std::optional<Mode>& mode);

}  // namespace td::x11
