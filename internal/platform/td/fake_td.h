// The scriptable backing of the td_ layer (link tavilo::td_fake): frames,
// input, cursor, screen copies and the clipboard are whatever the test says,
// and what the layer was asked to do is recorded. The Windows state of
// windows_state.h (topology, locks, refusals) applies as in every backing.
//
//   td::fake::Reset();
//   td::fake::PushFrame({.width = 4, .height = 2, .pixels = bgra, .dirty = {{0, 0, 2, 2}}});
//   ... td_capture_next(...) == 1 ...
//   auto events = td::fake::TakeEvents();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/fake_notice.h"  // the scripted connection notice

namespace td::fake {

// One scripted Acquire of the frame source: a frame, a timeout (result 0) or
// a failure (a negative HRESULT). Pixels are tightly packed BGRA of the
// texture's size (unrotated: a 90 degree display delivers height x width).
struct Acquire {
  int32_t result = 1;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  bool newImage = true;
  bool metadata = true;
  std::vector<Rect> moves;
  std::vector<Rect> dirty;
};

// Back to nothing scripted; also resets td::State().
void Reset();
void PushFrame(Acquire a);
// Frames not yet taken by a source.
size_t PendingFrames();
// How many times a source was opened.
int SourcesOpened();
// Opening a source fails with this HRESULT (0: it works).
void SetOpenFailure(int32_t hresult);

struct InputEvent {
  bool mouse = false;
  uint32_t flags = 0;
  int32_t dx = 0, dy = 0, data = 0;  // mouse
  uint16_t vk = 0, scan = 0;         // key
  bool operator==(const InputEvent&) const = default;
};
// Accepted and refused events alike, in order.
std::vector<InputEvent> TakeEvents();
// The next `count` injections are refused with last error `code`, in
// addition to State().InputRefused() refusing all.
void RefuseNext(int count, uint32_t code);
void SetNumLock(bool on);
void SetPointer(bool ok, int32_t x, int32_t y);
std::vector<std::pair<int32_t, int32_t>> CursorPositionsSet();
void SetCursorPosResult(bool ok);

// The shown cursor (0: hidden) and the bitmaps behind a handle; a handle
// without bitmaps fails td_cursor_bits. An empty colour list is monochrome.
void SetCurrentCursor(bool ok, uintptr_t handle);
void SetCursorBits(uintptr_t handle, int width, int height, int hotX, int hotY,
                   std::vector<uint32_t> colour, std::vector<uint32_t> mask);
int WakeCount();
// The screen or the pointer changed: every change watch's wait returns 1.
void SignalChange();
int ChangeWatchesOpen();

// The screen that td_gdi_capture copies from: BGRx of width x height at
// (0, 0); outside it reads black. A nonzero code makes the copy fail.
void SetScreen(int width, int height, std::vector<uint8_t> bgrx);
void SetGdiFailure(uint32_t code);
int GdiCaptures();

// The main display's modes as the screen itself offers them, used while no
// mode table is laid over (td::State().SetModes): the listed modes, the
// current one and the mode recorded to come back to (as an earlier run may
// leave it). Without this call the screen offers none.
void SetScreenModes(std::vector<Mode> modes, Mode current, std::optional<Mode> saved = std::nullopt);
BackingModeState ScreenModes();
// The screen's switches fail with this code (0: they work).
void SetScreenModeFailure(uint32_t code);
int ScreenModeSwitches();

// The clipboard as other programs see it.
void PeerSetsText(std::u16string text);
void PeerSetsImage(std::vector<uint8_t> png, std::vector<uint8_t> dibv5, std::vector<uint8_t> dib);
std::u16string ClipboardText();
std::vector<uint8_t> ClipboardPng();
std::vector<uint8_t> ClipboardDibV5();
// A text set opens and empties the clipboard, then fails with `code` (0: works).
void SetClipboardFailAfterOpen(uint32_t code);
// Make td_clipboard_new fail.
void SetClipboardStartFailure(bool fail);

}  // namespace td::fake
