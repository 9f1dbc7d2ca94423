// The connection notice: a dark rounded bar at the top centre of the primary
// work area that tells the person at the computer that a browser is viewing
// and controlling it. The shared core (notice.cpp) runs the notice thread, its
// message queue, the 5 s timer on td::State().Clock() and the visibility rule;
// a backing supplies the window (X11 in linux_notice.cpp, scripted in
// fake_notice.cpp) and draws it from the plans below.
//
//   td_notice_show();            // full bar, compact after 5 s
//   td_notice_owner_control(1, 0);  // the owner can disconnect: compact bar hides
//   if (!td_notice_visible()) ... stop serving ...
//   td_notice_hide();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/td/backing.h"

namespace td {

// MulDiv(v, dpi, 96), rounded half away from zero; 96 stands in for a DPI of 0.
int NoticeScale(int v, int dpi);

// Where the bar and its button go, in screen and window pixels.
struct NoticeLayout {
  int x = 0, y = 0, width = 0, height = 0;
  int corner = 0;  // diameter of the corner ellipse
  Rect button;     // in window coordinates
  bool operator==(const NoticeLayout&) const = default;
};
// `area` is the work area of the primary display (left, top, right; bottom unused).
NoticeLayout LayoutNotice(const Rect& area, int dpi, bool compact);

// For each row of a W x H window clipped to the rounded region of `corner`,
// the first and one-past-last column inside it (as CreateRoundRectRgn over
// (0, 0, W + 1, H + 1) keeps them).
std::vector<std::pair<int, int>> RoundedRows(int width, int height, int corner);

// Colours as 0xRRGGBB.
constexpr uint32_t kNoticeFill = 0x1B2220;      // RGB(27, 34, 32)
constexpr uint32_t kNoticePen = 0x414945;       // RGB(65, 73, 69)
constexpr uint32_t kNoticeDot = 0x2DD4BF;       // RGB(45, 212, 191)
constexpr uint32_t kNoticeTitle = 0xF0EFE9;     // RGB(240, 239, 233)
constexpr uint32_t kNoticeSubtitle = 0xB7BDB8;  // RGB(183, 189, 184)
constexpr uint32_t kNoticeFace = 0x293833;      // RGB(41, 56, 51)
constexpr uint32_t kNoticeFacePressed = 0x344B45;  // RGB(52, 75, 69)
constexpr uint32_t kNoticeButtonPen = 0x41554D;    // RGB(65, 85, 77)

inline constexpr const char* kNoticeTitleText = "Tavilo remote connection";
inline constexpr const char* kNoticeSubtitleText = "A browser is viewing and controlling this PC.";
inline constexpr const char* kNoticeCompactText = "Tavilo active";
inline constexpr const char* kNoticeButtonText = "Disconnect";

// One line of text: single-line, vertically centred in `rect`, ended in an
// ellipsis when it doesn't fit (centred horizontally too when `centred`).
struct NoticeText {
  std::string text;
  Rect rect;
  bool semibold = false;
  uint32_t colour = 0;
  bool centred = false;
};

// What to draw in a w x h bar or button, in order: a rounded rectangle
// filled and outlined, then (bar only) the dot, then the texts.
struct NoticePaint {
  uint32_t background = kNoticeFill;  // fills everything first (the button's item rectangle)
  Rect shape;
  int corner = 0;
  uint32_t fill = 0, pen = 0;
  int penWidth = 1;
  Rect dot;  // empty for the button
  std::vector<NoticeText> texts;
};
NoticePaint PaintNotice(int width, int height, int dpi, bool compact);
NoticePaint PaintNoticeButton(int width, int height, int dpi, bool pressed);
// Font pixel height (13 pixels at 96 DPI).
int NoticeFontPixels(int dpi);

// `text` when measure(text) <= width, else the longest UTF-8 prefix of it
// that fits with "…" added (just "…", or "" when not even that fits).
std::string FitNoticeText(const std::string& text, int width,
                          const std::function<int(const std::string&)>& measure);

// What the window reports to the notice thread.
enum class NoticeEvent {
  kWake,            // the window system has something: the thread pumps the window
  kBarClicked,      // a press and release on the bar
  kButtonClicked,   // the button was clicked
  kClose,           // asked to close
  kDisplayChanged,  // screens or the work area changed
  kDpiChanged,      // value: the new DPI
};
// Safe from any thread; dropped when no notice thread runs.
void PostNoticeEvent(NoticeEvent event, int value = 0);
// The window tells whether the bar it put up can be seen now: mapped, where
// it was placed and not covered. Another program may unmap, destroy, move or
// cover it; while it can't be seen, td_notice_seen reads 0. Called on the
// notice thread, the moment the window learns of a change.
void SetNoticeSeen(bool seen);

// The window of one notice, made and used on the notice thread only.
class NoticeWindow {
 public:
  virtual ~NoticeWindow() = default;
  // 0 or the Windows error of the failure.
  virtual uint32_t CreateButton() = 0;
  // DPI of the window's monitor; 0 when unknown.
  virtual int Dpi() = 0;
  // The primary display's work area; false when it can't be read.
  virtual bool WorkArea(Rect& area) = 0;
  virtual int ScreenWidth() = 0;
  // Makes (or makes again) the regular and semibold fonts for `dpi`.
  virtual void SetFonts(int dpi) = 0;
  // Moves, sizes, clips and shows the bar topmost without activating it, and
  // repaints it in the form of `compact`.
  virtual void Place(const NoticeLayout& layout, bool compact, int dpi) = 0;
  virtual void Hide() = 0;
  // Handles what the window system delivered; called between messages and
  // after each kWake. May post events.
  virtual void Pump() = 0;
};
// Made on the notice thread; null with *error set when it can't be made.
std::unique_ptr<NoticeWindow> OpenNoticeWindow(uint32_t* error);

}  // namespace td
