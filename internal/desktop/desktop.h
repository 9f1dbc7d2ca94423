// The desktop contract: everything above this package reaches the screen,
// the pointer, the keyboard, the displays and the clipboard only through a
// `Desktop`, plus the optional interfaces a desktop may also offer. Callers
// find an optional interface with dynamic_cast:
//
//   desktop::Desktop& d = ...;
//   if (d.TakeDamage() > 0) {
//     ASSIGN_OR_RETURN(desktop::Frame f, d.Capture());  // valid until the next
//     encoder.Encode(f);                                // Capture/TakeDamage
//   }
//   if (auto* sel = dynamic_cast<desktop::DisplaySelection*>(&d)) {
//     for (const desktop::Display& disp : sel->Displays()) ...
//   }
//
// Every operation of every implementation may be called from several threads
// at once; the desktop serialises them itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace desktop {

// "the computer is switching desktops": a capture error wrapping it means the
// interactive desktop is changing and capture should work again shortly.
extern const base::Error ErrSwitchingDesktops;
// "clipboard format is unavailable".
extern const base::Error ErrClipboardFormatUnavailable;
// Injected input that the system refused; wrapped as "%w (Windows error %d)".
extern const base::Error errInputRefused;

// One picture: 4 bytes a pixel in blue, green, red, alpha order, rows top to
// bottom, `Stride` bytes between row starts (at least Width*4). A frame from
// `Capture` points into the desktop's own buffer: it stays valid until the
// next `Capture` or `TakeDamage` of that desktop; the caller may draw into it
// and copies what it keeps.
struct Frame {
  std::span<uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
};

// A picture the desktop keeps where it is, to be read in place: the same
// layout as Frame, read only.
struct FrameView {
  std::span<const uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
};

struct Capabilities {
  bool Screen = false;                // the screen can be captured now
  bool Input = false;                 // input can be injected now
  bool TypesText = false;             // TypeText types characters, not keys
  bool Restricted = false;            // no signed-in owner behind it
  bool ClipboardUnavailable = false;  // no clipboard exchange
  bool Resizable = false;             // Resize can change the display mode
  std::string Session;                // "windows", or "none" once closed
  std::string Server;                 // the capture method
  std::string Problem;                // why Screen or Input is off; "" if nothing
  bool operator==(const Capabilities&) const = default;
};

// The selected display as the session sees it.
struct Screen {
  int Width = 0;
  int Height = 0;
  std::string Name;
  bool Resized = false;  // a temporary mode set by Resize (or left over) is in effect
  int Scale = 1;         // at least 1
  bool operator==(const Screen&) const = default;
};

struct Display {
  int ID = 0;  // stable and positive; 0 only for "no display"
  std::string Name;
  int Width = 0;
  int Height = 0;
  int Scale = 0;
  bool IsMain = false;
  bool Virtual = false;  // made up by the implementation rather than a monitor
  int Rotation = 0;      // 0, 90, 180 or 270
  int X = 0;             // top left corner in virtual-desktop coordinates
  int Y = 0;
  bool operator==(const Display&) const = default;

  // The object sent to the browser: "id", "name", "width", "height", "scale"
  // (at least 1), "isMain", "rotation", "virtual", "bounds" {x, y, width, height}.
  nlohmann::ordered_json JSON() const;
};

struct Cursor {
  uint64_t Serial = 0;  // changes whenever the shape changes
  int Width = 0;
  int Height = 0;
  int HotX = 0;
  int HotY = 0;
  std::vector<uint32_t> Pixels;  // 0xAARRGGBB, straight alpha, rows from the top
  bool operator==(const Cursor&) const = default;

  // Both sides in 1..128*scale (a scale below 1 counts as 1) and at least
  // Width*Height pixels.
  bool Valid(int scale) const;
};

// The modifier state the browser saw with a key.
struct Modifiers {
  bool Present = false;  // the browser reported its modifier state
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
  std::optional<bool> NumLock;  // absent when the browser did not report it
  bool operator==(const Modifiers&) const = default;
};

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// The main display among `displays`: the first marked main; else the first
// with a nonzero ID, returned marked main; else the first; else an empty one.
Display mainDisplay(const std::vector<Display>& displays);

class Desktop {
 public:
  virtual ~Desktop() = default;

  // 0 left, 1 middle, 2 right, 3 back, 4 forward; other numbers do nothing.
  virtual base::Error Button(int button, bool down) = 0;
  // What the desktop can do now; never fails, cheap enough to ask often.
  virtual desktop::Capabilities Capabilities() = 0;
  // The current picture of the selected display (see Frame for its lifetime).
  virtual base::Result<Frame> Capture() = 0;
  // The clipboard text with LF line ends; nullopt when there is none or it
  // can't be read. `wait` is the longest the caller wants to wait.
  virtual std::optional<std::string> Clipboard(std::chrono::milliseconds wait) = 0;
  // Changes when someone other than this desktop changes the clipboard.
  virtual uint64_t ClipboardSerial() = 0;
  // Releases everything; later calls are harmless, a second Close does nothing.
  virtual void Close() = 0;
  // The shown cursor shape; nullopt when it can't be read.
  virtual std::optional<desktop::Cursor> Cursor() = 0;
  // Presses or releases the key named by its browser `code` value ("KeyA"),
  // with the modifier state the browser saw. An unknown code does nothing.
  virtual base::Error Key(std::string_view code, bool down, const Modifiers& modifiers) = 0;
  // Moves the pointer to pixels of the selected display.
  virtual base::Error MovePointer(int x, int y) = 0;
  // The pointer relative to the selected display's top left corner; nullopt
  // when it can't be read.
  virtual std::optional<Point> Pointer() = 0;
  // Releases every key and button held by this desktop, forgets wheel remainders.
  virtual void ReleaseAll() = 0;
  // Switches the display to the mode that best fits, for the session's length.
  virtual base::Error Resize(int width, int height) = 0;
  // Undoes Resize.
  virtual base::Error RestoreSize() = 0;
  // Size, name, resized flag and scale of the selected display; never fails.
  virtual desktop::Screen Screen() = 0;
  // Turns the wheel by browser units (100 a notch; positive dy scrolls down).
  virtual base::Error Scroll(double dx, double dy) = 0;
  virtual base::Error SetClipboard(std::string_view text) = 0;
  // How much of the selected display changed since the last call: 0 nothing,
  // else a fraction in (0, 1]; 1 when the desktop can't tell. Never fails.
  virtual double TakeDamage() = 0;
  // Types UTF-8 text as characters, independent of the keyboard layout.
  virtual base::Error TypeText(std::string_view text) = 0;
  // Wakes the display and dismisses a screen saver.
  virtual void WakeScreen() = 0;
};

// Optional interfaces. Each is a separate base; a desktop offers it by also
// deriving from it.

// Sends the secure attention sequence (Ctrl+Alt+Delete). Its presence alone
// tells the browser that the computer offers it.
class SecureAttentionSender {
 public:
  virtual ~SecureAttentionSender() = default;
  virtual base::Error SecureAttention() = 0;
};

// The display list and the choice that Capture, Screen, Pointer and
// MovePointer refer to.
class DisplaySelection {
 public:
  virtual ~DisplaySelection() = default;
  // Enumerated afresh on every call.
  virtual std::vector<Display> Displays() = 0;
  // "display %d is unavailable" when the id is not listed.
  virtual base::Error SelectDisplay(int id) = 0;
  // All fields zero before the first enumeration.
  virtual Display SelectedDisplay() = 0;
};

class DisplaySelectionNotice {
 public:
  virtual ~DisplaySelectionNotice() = default;
  // "display-disconnected" after the desktop changed the selection itself
  // because the selected display went away; "" otherwise. Reading keeps it.
  virtual std::string DisplayNotice() = 0;
};

struct DamageRowsResult {
  double Fraction = 0;
  int FirstRow = 0;  // first changed row
  int EndRow = 0;    // the row after the last changed row
  bool RowsKnown = false;  // false: every row may have changed
};

class DamageRows {
 public:
  virtual ~DamageRows() = default;
  // TakeDamage with the changed rows; callers prefer it when offered.
  virtual DamageRowsResult TakeDamageRows() = 0;
};

// The current picture without the copy Capture makes: a caller that only
// reads it (to shrink, compare or copy it) saves a frame-sized copy.
class PictureView {
 public:
  virtual ~PictureView() = default;
  // What Capture would give, read only; valid until the next Capture,
  // CaptureView or TakeDamage. Fails as Capture does.
  virtual base::Result<FrameView> CaptureView() = 0;
};

// A picture with the rows that changed since an earlier one, for a caller
// that keeps the earlier picture (the console host, for its client).
struct ChangedPicture {
  FrameView frame;
  uint64_t serial = 0;  // names this picture; 0 when it has no name
  // Rows [firstRow, endRow) hold every difference from the picture named
  // by the serial asked about; false when that can't be told.
  bool known = false;
  int firstRow = 0, endRow = 0;
};

class PictureChanges {
 public:
  virtual ~PictureChanges() = default;
  // What CaptureView gives, and what changed since the picture `since` (a
  // serial an earlier call gave; 0: none). Valid as CaptureView's.
  virtual base::Result<ChangedPicture> CaptureChanges(uint64_t since) = 0;
};

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  // A browser session starts; a failure means the person at the computer
  // can't be told.
  virtual base::Error BeginRemoteSession() = 0;
  // Called once for each successful Begin when the session ends.
  virtual void EndRemoteSession() = 0;
};

// Tells when the picture or the pointer may have changed, so that a capture
// loop can rest between changes instead of asking at the frame rate.
class ChangeNotice {
 public:
  virtual ~ChangeNotice() = default;
  // Calls `onChange(true)` on a thread of the desktop's own after each
  // change (changes close together may give one call), replacing an earlier
  // watcher; `onChange(false)` once, as the last call, when the watch broke.
  // False when changes can't be watched. Either way the caller goes back to
  // asking at its own rate. An empty function ends the watch; it returns
  // once no call runs. Never call it from `onChange`.
  virtual bool WatchChanges(std::function<void(bool watching)> onChange) = 0;
};

struct ClipboardItem {
  std::string Type;  // "text/plain" or "image/png"
  std::vector<uint8_t> Data;
  bool operator==(const ClipboardItem&) const = default;
};

// Clipboard content by media type.
class TypedClipboard {
 public:
  virtual ~TypedClipboard() = default;
  // nullopt when there is nothing of a supported type.
  virtual std::optional<ClipboardItem> ClipboardData() = 0;
  // "text/plain" or "image/png"; any other type gives ErrClipboardFormatUnavailable.
  virtual base::Error SetClipboardData(std::string_view type, std::span<const uint8_t> data) = 0;
};

}  // namespace desktop
