// The scripted connection notice of the fake backing (link tavilo::td_fake):
// the window records where it was put and in which form, and a test can make
// its creation fail, stall it before it reports, or hang its thread so that
// it answers nothing. td::fake::Reset() clears all of it.
//
//   td::fake::SetNoticeButtonFailure(1407);
//   EXPECT_EQ(td_notice_show(), 1407u);
//   td::fake::HangNotice(true);
//   EXPECT_EQ(td_notice_owner_control(1, 0), 0);  // after 1 s of the state's clock
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/platform/td/notice_window.h"

namespace td::fake {

struct NoticeWindowState {
  bool exists = false;  // made and not yet destroyed
  bool button = false;
  bool shown = false;
  bool compact = false;  // the form of the last placement
  NoticeLayout layout;   // of the last placement
  int dpi = 0;           // the fonts' DPI
  int placements = 0;    // Place calls of this window
  int fonts = 0;         // SetFonts calls of this window
};
NoticeWindowState Notice();
// Waits up to 10 s of real time for `done` to hold of the window; the result
// of the last check.
bool WaitNotice(const std::function<bool(const NoticeWindowState&)>& done);

// The window or its button can't be made: the Windows error (0: they can).
void SetNoticeOpenFailure(uint32_t code);
void SetNoticeButtonFailure(uint32_t code);
// While set, the notice thread stops before it reports ready.
void StallNoticeOpen(bool stall);
// While set, the notice thread handles no messages. Setting it waits (up to
// 10 s) until a running thread stands still; false when none did.
bool HangNotice(bool hang);
// The DPI the window reports (default 96; 0 for unknown) and the work area
// (default: the primary display of td::State()).
void SetNoticeDpi(int dpi);
void SetNoticeWorkArea(std::optional<Rect> area);
// A click on the bar as the person makes it; waits up to 10 s until the
// notice counts as gone.
void ClickNotice();

// While set, the bar is out of sight (another program keeps it unmapped or
// covered): td_notice_seen reads 0 until it is cleared.
void CoverNotice(bool covered);

// Back to defaults; releases a stalled or hung thread.
void ResetNotice();

}  // namespace td::fake
