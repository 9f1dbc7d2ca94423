// What each backing of the td_ layer provides to the shared core: a frame
// source per capture record (the stand-in for one output's desktop
// duplication) and the thread's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/td/windows_state.h"

namespace td {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// One acquired frame. `pixels` (B, G, R, x; `pitch` bytes a row) belong to
// the source and stay valid until its next successful Acquire or its end.
struct SourceFrame {
  int width = 0, height = 0, pitch = 0;
  const uint8_t* pixels = nullptr;
  bool newImage = true;    // false: only the pointer changed (no new picture)
  bool metadata = false;   // false: no rectangles known
  std::vector<Rect> moves;  // destinations of moved areas
  std::vector<Rect> dirty;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // 1 a frame, 0 nothing within the timeout, a negative HRESULT on failure.
  // A failure leaves the previous frame's pixels readable.
  virtual int32_t Acquire(uint32_t timeoutMs, SourceFrame& frame) = 0;
  // DXGI_MODE_ROTATION: 1 identity, 2 = 90, 3 = 180, 4 = 270.
  virtual int Rotation() const { return 1; }
};

// The backing's source for one display's rectangle; null with *hr set when
// it can't be made.
std::unique_ptr<FrameSource> OpenFrameSource(const FakeDisplay& output, int32_t* hr);

// The displays of the backing's screen as they are now, and a number that
// moves whenever they change; false when there is no screen.
bool BackingDisplays(std::vector<FakeDisplay>& out, uint64_t& serial);
// That number alone: cheap enough to ask before every frame.
uint64_t BackingTopologySerial();

// The main display's modes as the backing's screen offers them, used when
// no mode table is laid over (windows_state.h). `saved` is the mode recorded
// before the first switch, to come back to; it may be left by an earlier run.
struct BackingModeState {
  std::vector<Mode> modes;  // in the screen's order
  Mode current;
  std::optional<Mode> saved;
};
// False when the backing's screen offers no modes (no screen, no RandR).
bool BackingModes(BackingModeState& out);
// Switches the main display to the first listed mode of that width, height
// and refresh: 0, 50 when no such mode is listed (any more), 31 when the
// screen refuses.
uint32_t BackingSetMode(const Mode& mode);
// Records the mode to come back to, or forgets it (nullopt).
void BackingKeepMode(const std::optional<Mode>& mode);

// Whether the session the backing shows reads locked (its lock screen or
// screen saver); cheap, asked on every capabilities check.
bool BackingSessionLocked();
// Whether a locked session's lock screen is drawn on the input desktop
// itself (a screen locker on the X display) rather than on a sign-in desktop
// of its own that a key press brings up (Windows).
bool BackingLockScreenOnInputDesktop();

// The calling thread's last Windows error, as td_last_error reports it.
void SetLastError(uint32_t code);

// Copies a W x H picture (pitch bytes a source row) upright into dst (tightly
// packed), by DXGI rotation value. Rotations 2 and 4 give H wide, W tall.
void RotateCopy(const uint8_t* src, int pitch, int width, int height, int rotation, uint8_t* dst);

}  // namespace td

namespace td {
// Clipboard limits that both backings apply.
constexpr uint64_t kMaxPng = 16777216;        // 0x1000000
constexpr uint64_t kMaxDib = 134217852;       // 0x800007C
int OpenDesktopHandles();                     // input-desktop handles held by attached threads
void DetachInputDesktop();                    // closes the calling thread's handle, if any
}  // namespace td
