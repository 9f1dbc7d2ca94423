// Inside the Windows desktop: the record shared by its files, and the pure
// helpers (key planning, cursor pixels, clipboard text and images, mode
// choice) that its tests call directly.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "internal/desktop/windows.h"
#include "internal/platform/td/td.h"

namespace desktop {

// --- Helpers. ---
// "HRESULT 0x%08X".
base::Error hresult(int32_t code);
// The system's text for a Windows error code.
base::Error windowsError(uint32_t code);
// UTF-16 units up to the first zero unit; unpaired surrogates become U+FFFD.
std::string utf16String(const uint16_t* units, size_t n);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string utf16(std::string_view text);

// --- Input. ---
constexpr uint32_t kVirtualKey = 0x10000;
constexpr uint32_t kKeyPause = kVirtualKey | 0x13;
constexpr uint32_t kKeyNumLock = kVirtualKey | 0x90;

// A browser code value to a key value (scan code, or virtual key | 0x10000).
std::optional<uint32_t> windowsKey(std::string_view code);

struct keyEvent {
  uint32_t key = 0;
  bool down = false;
  std::vector<uint32_t> with;  // modifiers held on behalf of this key (a press)
  bool added = false;          // a modifier press the planner added
  bool operator==(const keyEvent&) const = default;
};
// Each key held down, with the modifier keys held on its behalf.
using heldKeys = std::map<uint32_t, std::vector<uint32_t>>;

std::vector<keyEvent> keyPlan(uint32_t key, bool down, const Modifiers& modifiers,
                              const heldKeys& held);
base::Error applyKeyPlan(const std::vector<keyEvent>& plan, heldKeys& held,
                         const std::function<base::Error(uint32_t, bool)>& send);

// The pacing budget: how much waiting may still be added.
struct allowance {
  std::chrono::nanoseconds left{0};
  std::optional<base::SteadyTime> at;
  // Brings `left` up to date (refills at half the elapsed time, up to cap)
  // and spends `wait` when it covers it; false when it does not.
  bool covers(base::SteadyTime now, std::chrono::nanoseconds wait, std::chrono::nanoseconds cap);
};

// Bounds a wheel amount to [-1200, 1200]; NaN and infinities become 0.
double boundScroll(double v);

// --- Cursor and clipboard. ---
std::vector<uint32_t> cursorPixels(int width, int height, const uint32_t* colour,
                                   const uint32_t* mask);
uint32_t unpremultiply(uint32_t argb);
// Clipboard UTF-16 to UTF-8 with CRLF as LF; nullopt above 1 MiB.
std::optional<std::string> clipboardText(std::u16string_view units);
base::Result<std::vector<uint8_t>> pngToDIBV5(std::span<const uint8_t> png);
base::Result<std::vector<uint8_t>> dibToPNG(std::span<const uint8_t> dib);

// --- Modes. ---
struct physicalMode {
  int Width = 0, Height = 0, Refresh = 0;
  bool operator==(const physicalMode&) const = default;
};
std::optional<physicalMode> selectPhysicalMode(const std::vector<physicalMode>& modes, int width,
                                               int height);

// The frame pair of console-host mode. Damage the screen reports narrows
// the grab to the rows drawn into; a whole grab and compare runs where it
// reports none, after a writable Capture (the caller may have drawn into
// `pix`), after a failed grab, and every kWholeEvery refreshes for what the
// reports miss.
struct consoleFrame {
  static constexpr int kWholeEvery = 60;
  std::vector<uint8_t> pix, spare;
  int width = 0, height = 0;
  bool valid = false;
  // The next refresh grabs whole: Capture handed `pix` out writable, or a
  // grab failed after its damage was taken.
  bool recheck = false;
  int sinceWhole = 0;    // refreshes since the last whole grab
  uint64_t serial = 0;   // names the picture in `pix`, unique in the process
  // Rows [top, top + rows) of the display's rectangle, `width` wide, into dst.
  using grab = std::function<base::Error(uint8_t* dst, int top, int width, int rows)>;
  // The rows drawn into since the last call; false when unknown.
  using damage = std::function<bool(int width, int height, int& top, int& bottom)>;
  // True when the picture changed.
  base::Result<bool> refresh(int width, int height, const grab& g, const damage& d);
  base::Result<Frame> frame(int width, int height, const grab& g);
  // The rows that changed since the picture named `since`; false when
  // that is not known (not one of the last kChanges pictures).
  bool changedSince(uint64_t since, int& first, int& end) const;
  void invalidate() {
    valid = false;
    changeCount = 0;
  }

 private:
  static constexpr size_t kChanges = 16;
  struct change {
    uint64_t from = 0, to = 0;
    int first = 0, end = 0;
  };
  // Names the new picture and records rows [first, end) as its change.
  void changed(int first, int end);
  std::array<change, kChanges> changes{};  // a ring, the newest at changeCount - 1
  size_t changeCount = 0;
};

class windows final : public Desktop,
                      public DisplaySelection,
                      public DisplaySelectionNotice,
                      public TypedClipboard,
                      public ChangeNotice,
                      public PictureView,
                      public PictureChanges {
 public:
  windows(td_capture* capture, const WindowsOptions& options);
  ~windows() override;

  base::Error Button(int button, bool down) override;
  desktop::Capabilities Capabilities() override;
  base::Result<Frame> Capture() override;
  std::optional<std::string> Clipboard(std::chrono::milliseconds wait) override;
  uint64_t ClipboardSerial() override;
  void Close() override;
  std::optional<desktop::Cursor> Cursor() override;
  base::Error Key(std::string_view code, bool down, const Modifiers& modifiers) override;
  base::Error MovePointer(int x, int y) override;
  std::optional<Point> Pointer() override;
  void ReleaseAll() override;
  base::Error Resize(int width, int height) override;
  base::Error RestoreSize() override;
  desktop::Screen Screen() override;
  base::Error Scroll(double dx, double dy) override;
  base::Error SetClipboard(std::string_view text) override;
  double TakeDamage() override;
  base::Error TypeText(std::string_view text) override;
  void WakeScreen() override;

  std::vector<Display> Displays() override;
  base::Error SelectDisplay(int id) override;
  Display SelectedDisplay() override;
  std::string DisplayNotice() override;
  std::optional<ClipboardItem> ClipboardData() override;
  base::Error SetClipboardData(std::string_view type, std::span<const uint8_t> data) override;
  bool WatchChanges(std::function<void(bool watching)> onChange) override;
  // The staged picture in place; a turned display's is copied as Capture does.
  base::Result<FrameView> CaptureView() override;
  // In console-host mode the frame pair's changes; elsewhere none known.
  base::Result<ChangedPicture> CaptureChanges(uint64_t since) override;

  // Open's steps after the record exists.
  void open();

 private:
  void setScreen(int width, int height);
  std::vector<Display> windowsDisplays();
  bool sessionLocked();
  double next(uint32_t timeoutMs);  // needs captureMu
  // Capture's parts; all need captureMu.
  base::Result<Frame> consoleCapture();
  base::Error captureSize(int32_t& w, int32_t& h);  // waits once for a first picture
  base::Result<Frame> copyCapture(int32_t w, int32_t h);
  base::Error grabConsole(uint8_t* dst, int top, int width, int rows);
  bool consoleDamage(int width, int height, int& top, int& bottom);
  base::Result<bool> refreshConsole(int width, int height);
  std::vector<physicalMode> displayModes();
  base::Result<physicalMode> currentDisplayMode();
  // Whether the main display lists a mode besides the one in effect.
  bool hasOtherModes();
  base::Error mouse(uint32_t flags, int32_t data);
  base::Error sendKey(uint32_t key, bool down);
  void spaced();
  base::Error typeCharacter(uint32_t cp);  // takes inputMu
  void sleepFor(std::chrono::nanoseconds d);
  void endWatch();  // needs watchMu

  base::Clock& clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;

  desktop::Capabilities caps;
  std::string name;
  std::atomic<bool> closed{false};
  std::once_flag closeOnce;

  std::mutex captureMu;
  td_capture* capture = nullptr;    // guarded by captureMu
  std::vector<uint8_t> frame;       // guarded by captureMu
  consoleFrame console;             // guarded by captureMu
  base::Error consoleCaptureErr;    // guarded by captureMu
  base::Error captureErr;           // guarded by captureMu
  std::atomic<uint64_t> screenSize{0};
  std::atomic<bool> resized{false};

  std::shared_mutex displayMu;
  std::vector<Display> displays;  // guarded by displayMu
  Display selected;               // guarded by displayMu
  std::string displayNotice;      // guarded by displayMu

  std::mutex inputMu;
  std::optional<base::SteadyTime> sentAt;  // guarded by inputMu
  allowance pacing;                        // guarded by inputMu
  std::mutex modeMu;
  heldKeys held;                       // guarded by inputMu
  std::map<int, bool> buttons;         // guarded by inputMu
  bool numLockKnown = false;           // guarded by inputMu
  bool numLockState = false;           // guarded by inputMu
  double scrollX = 0, scrollY = 0;     // guarded by inputMu
  desktop::Cursor cursor;              // guarded by inputMu
  uintptr_t handle = 0;                // guarded by inputMu

  std::mutex watchMu;
  td_change_watch* watch = nullptr;  // guarded by watchMu; waited on by `watcher`
  std::jthread watcher;              // guarded by watchMu

  std::mutex clipboardMu;
  td_clipboard* clipboard = nullptr;  // guarded by clipboardMu
  uint32_t own = 0;                   // guarded by clipboardMu
};

}  // namespace desktop
