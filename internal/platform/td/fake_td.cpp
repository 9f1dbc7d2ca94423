#include "internal/platform/td/fake_td.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/td/fake_notice.h"
#include "internal/platform/td/td.h"

namespace td::fake {
namespace {

struct CursorBits {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint32_t> colour, mask;
};

struct Fake {
  std::mutex mu;
  std::deque<Acquire> frames;
  int sourcesOpened = 0;
  int32_t openFailure = 0;
  std::vector<InputEvent> events;
  int refuseCount = 0;
  uint32_t refuseCode = 0;
  bool numLock = false;
  bool pointerOk = true;
  int32_t pointerX = 0, pointerY = 0;
  bool cursorPosOk = true;
  std::vector<std::pair<int32_t, int32_t>> cursorPositions;
  bool cursorOk = true;
  uintptr_t cursorHandle = 0;
  std::map<uintptr_t, CursorBits> cursors;
  int wakes = 0;
  int screenWidth = 0, screenHeight = 0;
  std::vector<uint8_t> screen;
  uint32_t gdiFailure = 0;
  int gdiCaptures = 0;
  std::optional<BackingModeState> screenModes;
  uint32_t screenModeFailure = 0;
  int screenModeSwitches = 0;
  // The clipboard: one change at a time, like the Windows one.
  std::u16string text;
  bool hasText = false;
  std::vector<uint8_t> png, dibv5, dib;
  uint32_t sequence = 0;
  bool startFailure = false;
  uint32_t failAfterOpen = 0;
  // The change watch: one pending change for every watch, and the watches open.
  std::condition_variable changed;
  uint64_t changes = 0;
  int watchesOpen = 0;
};

Fake& fake() {
  static Fake* f = new Fake();
  return *f;
}

class FakeSource : public FrameSource {
 public:
  explicit FakeSource(int rotation) : rotation_(rotation) {}
  int32_t Acquire(uint32_t, SourceFrame& frame) override {
    Fake& f = fake();
    std::lock_guard lock(f.mu);
    if (f.frames.empty()) return 0;
    fake::Acquire a = std::move(f.frames.front());
    f.frames.pop_front();
    if (a.result <= 0) return a.result;
    if (a.newImage || current_.empty()) {
      current_ = std::move(a.pixels);
      width_ = a.width;
      height_ = a.height;
    }
    frame.width = width_;
    frame.height = height_;
    frame.pitch = width_ * 4;
    frame.pixels = current_.data();
    frame.newImage = a.newImage;
    frame.metadata = a.metadata;
    frame.moves = std::move(a.moves);
    frame.dirty = std::move(a.dirty);
    return 1;
  }
  int Rotation() const override { return rotation_; }

 private:
  int rotation_;
  std::vector<uint8_t> current_;
  int width_ = 0, height_ = 0;
};

bool refused() {
  Fake& f = fake();
  if (State().InputRefused()) {
    SetLastError(TD_ERROR_ACCESS_DENIED);
    return true;
  }
  std::lock_guard lock(f.mu);
  if (f.refuseCount > 0) {
    f.refuseCount--;
    SetLastError(f.refuseCode);
    return true;
  }
  return false;
}

template <class T>
T* heapCopy(const std::vector<T>& v) {
  T* p = static_cast<T*>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(T)));
  if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Opening the clipboard: 20 tries 10 ms apart while another program holds it.
bool openClipboard() {
  for (int i = 0; i < 20; i++) {
    if (!State().ClipboardBusy()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

void Reset() {
  Fake& f = fake();
  {
    std::lock_guard lock(f.mu);
    f.frames.clear();
    f.sourcesOpened = 0;
    f.openFailure = 0;
    f.events.clear();
    f.refuseCount = 0;
    f.numLock = false;
    f.pointerOk = true;
    f.pointerX = f.pointerY = 0;
    f.cursorPosOk = true;
    f.cursorPositions.clear();
    f.cursorOk = true;
    f.cursorHandle = 0;
    f.cursors.clear();
    f.wakes = 0;
    f.changes = 0;
    f.screen.clear();
    f.screenWidth = f.screenHeight = 0;
    f.gdiFailure = 0;
    f.gdiCaptures = 0;
    f.screenModes.reset();
    f.screenModeFailure = 0;
    f.screenModeSwitches = 0;
    f.text.clear();
    f.hasText = false;
    f.png.clear();
    f.dibv5.clear();
    f.dib.clear();
    f.startFailure = false;
    f.failAfterOpen = 0;
  }
  ResetNotice();
  td_notice_hide();
  State().Reset();
}

void PushFrame(Acquire a) {
  std::lock_guard lock(fake().mu);
  fake().frames.push_back(std::move(a));
}

size_t PendingFrames() {
  std::lock_guard lock(fake().mu);
  return fake().frames.size();
}

int SourcesOpened() {
  std::lock_guard lock(fake().mu);
  return fake().sourcesOpened;
}

void SetOpenFailure(int32_t hresult) {
  std::lock_guard lock(fake().mu);
  fake().openFailure = hresult;
}

std::vector<InputEvent> TakeEvents() {
  std::lock_guard lock(fake().mu);
  return std::exchange(fake().events, {});
}

void RefuseNext(int count, uint32_t code) {
  std::lock_guard lock(fake().mu);
  fake().refuseCount = count;
  fake().refuseCode = code;
}

void SetNumLock(bool on) {
  std::lock_guard lock(fake().mu);
  fake().numLock = on;
}

void SetPointer(bool ok, int32_t x, int32_t y) {
  std::lock_guard lock(fake().mu);
  fake().pointerOk = ok;
  fake().pointerX = x;
  fake().pointerY = y;
}

std::vector<std::pair<int32_t, int32_t>> CursorPositionsSet() {
  std::lock_guard lock(fake().mu);
  return fake().cursorPositions;
}

void SetCursorPosResult(bool ok) {
  std::lock_guard lock(fake().mu);
  fake().cursorPosOk = ok;
}

void SetCurrentCursor(bool ok, uintptr_t handle) {
  std::lock_guard lock(fake().mu);
  fake().cursorOk = ok;
  fake().cursorHandle = handle;
}

void SetCursorBits(uintptr_t handle, int width, int height, int hotX, int hotY,
                   std::vector<uint32_t> colour, std::vector<uint32_t> mask) {
  std::lock_guard lock(fake().mu);
  fake().cursors[handle] = CursorBits{width, height, hotX, hotY, std::move(colour), std::move(mask)};
}

int WakeCount() {
  std::lock_guard lock(fake().mu);
  return fake().wakes;
}

void SignalChange() {
  std::lock_guard lock(fake().mu);
  fake().changes++;
  fake().changed.notify_all();
}

int ChangeWatchesOpen() {
  std::lock_guard lock(fake().mu);
  return fake().watchesOpen;
}

void SetScreen(int width, int height, std::vector<uint8_t> bgrx) {
  std::lock_guard lock(fake().mu);
  fake().screenWidth = width;
  fake().screenHeight = height;
  fake().screen = std::move(bgrx);
  fake().screen.resize(static_cast<size_t>(width) * height * 4);
}

void SetScreenModes(std::vector<Mode> modes, Mode current, std::optional<Mode> saved) {
  std::lock_guard lock(fake().mu);
  fake().screenModes = BackingModeState{std::move(modes), current, saved};
}

BackingModeState ScreenModes() {
  std::lock_guard lock(fake().mu);
  return fake().screenModes.value_or(BackingModeState{});
}

void SetScreenModeFailure(uint32_t code) {
  std::lock_guard lock(fake().mu);
  fake().screenModeFailure = code;
}

int ScreenModeSwitches() {
  std::lock_guard lock(fake().mu);
  return fake().screenModeSwitches;
}

void SetGdiFailure(uint32_t code) {
  std::lock_guard lock(fake().mu);
  fake().gdiFailure = code;
}

int GdiCaptures() {
  std::lock_guard lock(fake().mu);
  return fake().gdiCaptures;
}

void PeerSetsText(std::u16string text) {
  std::lock_guard lock(fake().mu);
  Fake& f = fake();
  f.text = std::move(text);
  f.hasText = true;
  f.png.clear();
  f.dibv5.clear();
  f.dib.clear();
  f.sequence++;
}

void PeerSetsImage(std::vector<uint8_t> png, std::vector<uint8_t> dibv5, std::vector<uint8_t> dib) {
  std::lock_guard lock(fake().mu);
  Fake& f = fake();
  f.hasText = false;
  f.text.clear();
  f.png = std::move(png);
  f.dibv5 = std::move(dibv5);
  f.dib = std::move(dib);
  f.sequence++;
}

std::u16string ClipboardText() {
  std::lock_guard lock(fake().mu);
  return fake().text;
}

std::vector<uint8_t> ClipboardPng() {
  std::lock_guard lock(fake().mu);
  return fake().png;
}

std::vector<uint8_t> ClipboardDibV5() {
  std::lock_guard lock(fake().mu);
  return fake().dibv5;
}

void SetClipboardFailAfterOpen(uint32_t code) {
  std::lock_guard lock(fake().mu);
  fake().failAfterOpen = code;
}

void SetClipboardStartFailure(bool fail) {
  std::lock_guard lock(fake().mu);
  fake().startFailure = fail;
}

}  // namespace td::fake

namespace td {

// Only the Windows state locks the scripted session.
bool BackingSessionLocked() { return false; }

// The scripted session locks as Windows does: to the sign-in desktop.
bool BackingLockScreenOnInputDesktop() { return false; }

// One display of the screen set by fake::SetScreen, else of 1280x720.
bool BackingDisplays(std::vector<FakeDisplay>& out, uint64_t& serial) {
  std::lock_guard lock(fake::fake().mu);
  FakeDisplay d;
  d.width = fake::fake().screenWidth > 0 ? fake::fake().screenWidth : 1280;
  d.height = fake::fake().screenWidth > 0 ? fake::fake().screenHeight : 720;
  out = {d};
  serial = 0;
  return true;
}

uint64_t BackingTopologySerial() { return 0; }

bool BackingModes(BackingModeState& out) {
  std::lock_guard lock(fake::fake().mu);
  if (!fake::fake().screenModes) return false;
  out = *fake::fake().screenModes;
  return true;
}

uint32_t BackingSetMode(const Mode& mode) {
  fake::Fake& f = fake::fake();
  std::lock_guard lock(f.mu);
  if (!f.screenModes) return TD_ERROR_GEN_FAILURE;
  const std::vector<Mode>& listed = f.screenModes->modes;
  auto it = std::find_if(listed.begin(), listed.end(), [&](const Mode& m) { return SameMode(m, mode); });
  if (it == listed.end()) return TD_ERROR_NOT_SUPPORTED;
  if (f.screenModeFailure) return f.screenModeFailure;
  f.screenModes->current = *it;
  f.screenModeSwitches++;
  return 0;
}

void BackingKeepMode(const std::optional<Mode>& mode) {
  std::lock_guard lock(fake::fake().mu);
  if (fake::fake().screenModes) fake::fake().screenModes->saved = mode;
}

std::unique_ptr<FrameSource> OpenFrameSource(const FakeDisplay& output, int32_t* hr) {
  fake::Fake& f = fake::fake();
  std::lock_guard lock(f.mu);
  f.sourcesOpened++;
  if (f.openFailure < 0) {
    *hr = f.openFailure;
    return nullptr;
  }
  int rotation = output.rotation == 90 ? 2 : output.rotation == 180 ? 3 : output.rotation == 270 ? 4 : 1;
  return std::make_unique<fake::FakeSource>(rotation);
}

}  // namespace td

using td::fake::fake;

struct td_clipboard {
  int unused = 0;
};

extern "C" {

const char* td_capture_method(void) { return "scripted frames"; }

uint32_t td_gdi_capture(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
  auto& f = fake();
  std::lock_guard lock(f.mu);
  f.gdiCaptures++;
  if (f.gdiFailure) return f.gdiFailure;
  for (int32_t r = 0; r < height; r++) {
    for (int32_t c = 0; c < width; c++) {
      uint8_t* out = dst + (static_cast<size_t>(r) * width + c) * 4;
      int32_t sx = x + c, sy = y + r;
      if (sx >= 0 && sy >= 0 && sx < f.screenWidth && sy < f.screenHeight) {
        std::memcpy(out, f.screen.data() + (static_cast<size_t>(sy) * f.screenWidth + sx) * 4, 4);
      } else {
        std::memset(out, 0, 4);
      }
    }
  }
  return 0;
}

// The scripted screen reports no drawing: callers grab and compare.
int32_t td_gdi_damage(int32_t, int32_t, int32_t, int32_t, int32_t* top, int32_t* bottom) {
  if (top) *top = 0;
  if (bottom) *bottom = 0;
  return 0;
}

int32_t td_mouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  td::SetLastError(0);
  bool no = td::fake::refused();
  std::lock_guard lock(fake().mu);
  fake().events.push_back({true, flags, dx, dy, data, 0, 0});
  if (!no && (flags & TD_MOUSEEVENTF_MOVE)) {
    fake().changes++;  // the pointer moved, as a change watch sees it
    fake().changed.notify_all();
  }
  return no ? 0 : 1;
}

int32_t td_key(uint16_t vk, uint16_t scan, uint32_t flags) {
  td::SetLastError(0);
  bool no = td::fake::refused();
  std::lock_guard lock(fake().mu);
  fake().events.push_back({false, flags, 0, 0, 0, vk, scan});
  if (!no && vk == TD_VK_NUMLOCK && !(flags & TD_KEYEVENTF_KEYUP)) fake().numLock = !fake().numLock;
  return no ? 0 : 1;
}

int32_t td_num_lock(void) {
  std::lock_guard lock(fake().mu);
  return fake().numLock ? 1 : 0;
}

int32_t td_pointer(int32_t* x, int32_t* y) {
  std::lock_guard lock(fake().mu);
  if (!fake().pointerOk) return 0;
  *x = fake().pointerX;
  *y = fake().pointerY;
  return 1;
}

int32_t td_set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard lock(fake().mu);
  fake().cursorPositions.emplace_back(x, y);
  if (!fake().cursorPosOk) return 0;
  fake().pointerX = x;
  fake().pointerY = y;
  return 1;
}

int32_t td_cursor_current(uintptr_t* handle) {
  bool hidden = td::State().CursorHidden();
  std::lock_guard lock(fake().mu);
  if (!fake().cursorOk) return 0;
  *handle = hidden ? 0 : fake().cursorHandle;
  return 1;
}

int32_t td_cursor_bits(uintptr_t handle, int32_t* width, int32_t* height, int32_t* hot_x,
                       int32_t* hot_y, uint32_t** colour, uint32_t** mask) {
  *colour = nullptr;
  *mask = nullptr;
  std::lock_guard lock(fake().mu);
  auto it = fake().cursors.find(handle);
  if (it == fake().cursors.end() || it->second.mask.empty()) return 0;
  const td::fake::CursorBits& b = it->second;
  int32_t w = b.width, h = b.height;
  size_t maskWords = b.mask.size();
  if (b.colour.empty()) {
    // Monochrome: the mask is AND over XOR, twice the height.
    if (h % 2 != 0 || maskWords < static_cast<size_t>(w) * h) return 0;
    h /= 2;
  } else if (b.colour.size() != maskWords || b.colour.size() != static_cast<size_t>(w) * h) {
    return 0;
  }
  *width = w;
  *height = h;
  *hot_x = b.hotX;
  *hot_y = b.hotY;
  if (!b.colour.empty()) *colour = td::fake::heapCopy(b.colour);
  *mask = td::fake::heapCopy(b.mask);
  return 1;
}

struct td_change_watch {
  uint64_t seen = 0;         // guarded by the fake's mu
  bool interrupted = false;  // guarded by the fake's mu
};

td_change_watch* td_change_watch_new(void) {
  std::lock_guard lock(fake().mu);
  fake().watchesOpen++;
  auto* w = new td_change_watch();
  w->seen = fake().changes;
  return w;
}

void td_change_watch_free(td_change_watch* w) {
  if (!w) return;
  std::lock_guard lock(fake().mu);
  fake().watchesOpen--;
  delete w;
}

int32_t td_change_watch_wait(td_change_watch* w, uint32_t timeout_ms) {
  auto& f = fake();
  std::unique_lock lock(f.mu);
  f.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&] { return w->interrupted || f.changes != w->seen; });
  if (std::exchange(w->interrupted, false)) return 0;
  if (f.changes == w->seen) return 0;
  w->seen = f.changes;
  return 1;
}

void td_change_watch_interrupt(td_change_watch* w) {
  std::lock_guard lock(fake().mu);
  w->interrupted = true;
  fake().changed.notify_all();
}

int32_t td_wake(void) {
  {
    std::lock_guard lock(fake().mu);
    fake().wakes++;
  }
  td_mouse(TD_MOUSEEVENTF_MOVE, 0, 0, 0);
  return 1;
}

td_clipboard* td_clipboard_new(void) {
  std::lock_guard lock(fake().mu);
  if (fake().startFailure) return nullptr;
  return new td_clipboard();
}

void td_clipboard_free(td_clipboard* c) { delete c; }

uint32_t td_clipboard_sequence(void) {
  std::lock_guard lock(fake().mu);
  return fake().sequence;
}

uint32_t td_clipboard_set(td_clipboard* c, const uint16_t* text, uint64_t length, uint32_t* before,
                          uint32_t* after) {
  *before = td_clipboard_sequence();
  *after = 0;
  if (!c) return TD_ERROR_GEN_FAILURE;
  if (!td::fake::openClipboard()) return TD_ERROR_ACCESS_DENIED;
  std::lock_guard lock(fake().mu);
  auto& f = fake();
  if (f.failAfterOpen) {
    f.sequence++;  // emptied, then the set failed
    *after = f.sequence;
    return f.failAfterOpen;
  }
  f.text.assign(reinterpret_cast<const char16_t*>(text), length);
  f.hasText = true;
  f.png.clear();
  f.dibv5.clear();
  f.dib.clear();
  f.sequence++;
  *after = f.sequence;
  return 0;
}

int32_t td_clipboard_get(td_clipboard* c, uint64_t limit, uint16_t** text, uint64_t* length) {
  *text = nullptr;
  *length = 0;
  if (!c || !td::fake::openClipboard()) return 0;
  std::lock_guard lock(fake().mu);
  auto& f = fake();
  if (!f.hasText) return 0;
  size_t n = 0;
  while (n < f.text.size() && f.text[n] != 0) n++;  // up to the first NUL
  if (n > limit) return 0;
  std::vector<uint16_t> units(f.text.begin(), f.text.begin() + n);
  *text = td::fake::heapCopy(units);
  *length = n;
  return *text ? 1 : 0;
}

uint32_t td_clipboard_set_image(td_clipboard* c, const uint8_t* png, uint64_t png_length,
                                const uint8_t* dib, uint64_t dib_length, uint32_t* before,
                                uint32_t* after) {
  *before = td_clipboard_sequence();
  *after = 0;
  if (!c) return TD_ERROR_GEN_FAILURE;
  if (png_length < 1 || png_length > td::kMaxPng || dib_length < 1 || dib_length > td::kMaxDib) {
    return TD_ERROR_INVALID_DATA;
  }
  if (!td::fake::openClipboard()) return TD_ERROR_ACCESS_DENIED;
  std::lock_guard lock(fake().mu);
  auto& f = fake();
  f.hasText = false;
  f.text.clear();
  f.png.assign(png, png + png_length);
  f.dibv5.assign(dib, dib + dib_length);
  f.dib.clear();
  f.sequence++;
  *after = f.sequence;
  return 0;
}

int32_t td_clipboard_get_image(td_clipboard* c, uint8_t** data, uint64_t* length, int32_t* is_png) {
  *data = nullptr;
  *length = 0;
  *is_png = 0;
  if (!c || !td::fake::openClipboard()) return 0;
  std::lock_guard lock(fake().mu);
  auto& f = fake();
  const std::vector<uint8_t>* chosen = nullptr;
  if (!f.png.empty()) {
    chosen = &f.png;
    *is_png = 1;
  } else if (!f.dibv5.empty()) {
    chosen = &f.dibv5;
  } else if (!f.dib.empty()) {
    chosen = &f.dib;
  } else {
    return 0;
  }
  if (chosen->size() > (*is_png ? td::kMaxPng : td::kMaxDib)) return 0;
  *data = td::fake::heapCopy(*chosen);
  *length = chosen->size();
  return *data ? 1 : 0;
}

}  // extern "C"
