// The Windows state that has no X counterpart, shared by both backings of
// the td_ layer: the display topology and mode table, the input desktop and
// each thread's attachment, a session lock laid over the backing's own
// (logind's on X11), refused input, a busy clipboard, a hidden cursor,
// injected capture failures and the clock of the 250 ms capture gate.
//
// Tests set it directly (td::State().SetLocked(true)). A running agent can
// have it laid over the X11 backing through a JSON control file named by the
// environment variable TAVILO_TD_CONTROL; the file is read again whenever it
// changes, so a test rewrites it to add, remove or move a display:
//
//   {"displays": [{"device": "\\\\.\\DISPLAY1", "name": "Left", "x": 0, "y": 0,
//                  "width": 1280, "height": 720, "dpi": 96, "rotation": 0}],
//    "modes": [[1280, 720, 60, 32], [1024, 768, 60, 32]],
//    "registryMode": [1280, 720, 60], "inputDesktop": "Default",
//    "locked": false, "inputRefused": false, "clipboardBusy": false,
//    "cursorHidden": false}
//
// A display may say "primary": true or false; without it the one at (0, 0)
// is primary, as on Windows. Each display is captured as its rectangle of
// the one X screen. Without a control file the displays are the backing's:
// on X11 RandR's monitors (or its lit CRTCs), read again when the server
// announces a change; without RandR one display, \\.\DISPLAY1, covering
// the screen. Likewise without "modes" (or SetModes) the modes are the
// backing's: on X11 those RandR lists for the main display's output.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace td {

struct FakeDisplay {
  std::string device = "\\\\.\\DISPLAY1";  // the GDI device name the id is made from
  std::string name;                        // the monitor's description; "" for none
  int x = 0, y = 0, width = 0, height = 0;
  int dpi = 96;
  int rotation = 0;  // 0, 90, 180, 270
  // The display the system calls primary; unset: the one at (0, 0), as on Windows.
  std::optional<bool> primary;
  bool operator==(const FakeDisplay&) const = default;
};

bool IsPrimary(const FakeDisplay& d);

struct Mode {
  int width = 0, height = 0, refresh = 0, bpp = 32;
  bool operator==(const Mode&) const = default;
};

// Whether two modes agree in width, height and refresh, as Windows compares them.
bool SameMode(const Mode& a, const Mode& b);

class WindowsState {
 public:
  // Back to the defaults: one display of the default screen, no modes, input
  // desktop "Default", unlocked, nothing refused, the real clock.
  void Reset();

  // The topology as it is now (the control file is consulted first).
  std::vector<FakeDisplay> Displays();
  void SetDisplays(std::vector<FakeDisplay> displays);

  // Modes of the primary display: the table laid over by SetModes or the
  // control file, else the backing's. A switch of the table resizes the
  // primary display; every switch makes active captures lose their
  // duplication once. The registry mode of the backing is the one saved
  // before its first switch while the backing still lists it, else the
  // current one.
  void SetModes(std::vector<Mode> modes, Mode registry);
  std::vector<Mode> Modes();
  Mode CurrentMode();
  Mode RegistryMode();
  // 0, `refusal` (31, 50, ...) set by SetModeRefusal, or the backing's code
  // (50: no longer listed, 31: refused).
  uint32_t SwitchMode(const Mode& mode);
  void SetModeRefusal(uint32_t code);

  std::string InputDesktop();
  // A switch of the input desktop also loses active captures.
  void SetInputDesktop(std::string name);
  bool Locked();
  void SetLocked(bool locked);
  bool InputRefused();
  void SetInputRefused(bool refused);
  bool ClipboardBusy();
  void SetClipboardBusy(bool busy);
  bool CursorHidden();
  void SetCursorHidden(bool hidden);

  // The next capture frame reads fail with these HRESULTs, in order.
  void FailCapture(int32_t hresult);
  int32_t TakeCaptureFailure();  // 0 when none is queued
  // Moves on every desktop switch and mode change.
  uint64_t Generation();

  base::Clock& Clock();
  void SetClock(base::Clock* clock);  // null: the real clock

 private:
  void reloadLocked();  // needs mu_
  bool ownModes();      // takes mu_: whether a mode table is laid over the backing's
  uint32_t switchBacking(const Mode& mode);
  static constexpr size_t kMaxModes = 1024;
  static constexpr uint32_t kModeRefused = 31;
  void bumpLocked() { generation_++; }
  void noteBackingLocked(uint64_t serial);  // needs mu_

  std::mutex mu_;
  // Held over a switch of the backing's mode: the record's read, the switch
  // and the record's write go together. Taken before mu_, never under it.
  std::mutex switchMu_;
  std::vector<FakeDisplay> displays_;  // guarded by mu_; empty: the default topology
  bool displaysSet_ = false;           // guarded by mu_
  std::optional<uint64_t> backingSerial_;  // guarded by mu_; of the backing's topology last seen
  std::vector<Mode> modes_;            // guarded by mu_
  bool modesSet_ = false;              // guarded by mu_; false: the backing's modes
  Mode registry_, current_;            // guarded by mu_
  uint32_t modeRefusal_ = 0;           // guarded by mu_
  std::string inputDesktop_ = "Default";  // guarded by mu_
  bool locked_ = false, inputRefused_ = false, clipboardBusy_ = false, cursorHidden_ = false;
  std::deque<int32_t> captureFailures_;  // guarded by mu_
  uint64_t generation_ = 0;              // guarded by mu_
  base::Clock* clock_ = nullptr;         // guarded by mu_
  // The control file: what was last read, to read it again only on change.
  int64_t controlStamp_ = -1;  // guarded by mu_
  std::string controlPath_;    // guarded by mu_
};

// The process's state.
WindowsState& State();

// The display id of a GDI device name: FNV-1a over its UTF-16 units, low 31
// bits, 0 becomes 1.
int32_t DisplayID(const std::u16string& device);
std::u16string Utf16(std::string_view utf8);

}  // namespace td
