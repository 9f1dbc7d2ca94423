/*
 * Implements the Windows desktop over the native td_ calls: opening, display choice, damage,
 * pictures, change watching and closing. TakeDamage advances to the newest picture, and the
 * capture calls then hand out its pixels, either from the td_capture object or, in console host
 * mode, from a consoleFrame filled by GDI grabs. captureMu guards that path, displayMu the display
 * choice, watchMu the watcher and clipboardMu the clipboard handle. displayMu is taken while
 * captureMu is held, so code must not ask for captureMu while holding displayMu. Returned frames
 * point into memory that later calls rewrite.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/desktop/windows_internal.h"

namespace desktop {

namespace {

constexpr char kLockedProblem[] =
    "This PC is locked. Sign in to Windows on it, and Tavilo can show it again.";

// Read from the environment on each call, and only the exact value 1 turns it on. It switches
// pictures to GDI grabs and skips the lock check in Capabilities.
bool consoleHostMode() {
  const char* v = std::getenv("TAVILO_CONSOLE_HOST");
  return v && std::string_view(v) == "1";
}

std::string trim(std::string s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) i++;
  return s.substr(i);
}

// DPI awareness belongs to the whole process, so it is asked for once, before OpenWindows makes
// its capture object and reads sizes.
std::once_flag dpiOnce;

}  // namespace

// The cast prints a negative code in its usual form: -2147024891 becomes 0x80070005.
base::Error hresult(int32_t code) {
  return base::Errorf("HRESULT 0x%08X", static_cast<uint32_t>(code));
}

// There is no case for 0, which would also come back as an error, so callers test for success
// first.
base::Error windowsError(uint32_t code) {
  switch (code) {
    case 5: return base::Error::New("Access is denied.");
    case 13: return base::Error::New("The data is invalid.");
    case 31: return base::Error::New("A device attached to the system is not functioning.");
    case 50: return base::Error::New("The request is not supported.");
    case 170: return base::Error::New("The requested resource is in use.");
    case 1460: return base::Error::New("This operation returned because the timeout period expired.");
  }
  return base::Errorf("Windows error %d", code);
}

// Converts to UTF-8, stopping at the first NUL or after n units, so a full buffer without a
// terminator is fine. A surrogate without its partner becomes U+FFFD.
std::string utf16String(const uint16_t* units, size_t n) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < n && units[i] != 0; i++) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. The extra i++
      // skips the second half of the pair.
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Desktop>> Open(std::string_view) { return OpenWindows({}); }

base::Result<std::unique_ptr<Desktop>> OpenWindows(const WindowsOptions& options) {
  std::call_once(dpiOnce, [] { (void)td_dpi_aware(); });
  td_capture* capture = td_capture_new();
  if (!capture) return base::Error::New("out of memory");
  // The object owns the capture from here on, and its Close frees it.
  auto w = std::make_unique<windows>(capture, options);
  w->open();
  return std::unique_ptr<Desktop>(std::move(w));
}

base::Result<std::string> AttachInputDesktop() {
  uint16_t name[64] = {};
  uint32_t code = td_attach_input_desktop(name, 64);
  if (code != 0) return windowsError(code);
  return utf16String(name, 64);
}

// The cast turns -1 into 0xFFFFFFFF, the value sessionLocked passes. Any reply but 1 reads as
// locked.
bool SessionUnlocked(int64_t session) {
  return td_session_unlocked(static_cast<uint32_t>(session)) == 1;
}

bool LockScreenOnInputDesktop() { return td_lock_screen_on_input_desktop() == 1; }

windows::windows(td_capture* c, const WindowsOptions& options)
    : clock_(options.clock ? *options.clock : base::RealClock()), sleep_(options.sleep), capture(c) {}

windows::~windows() { Close(); }

// Fills in names, sizes, displays and capabilities. Nothing here fails the opening: a missing
// picture source clears caps.Screen and a missing clipboard is logged, and the rest stays usable.
void windows::open() {
  int32_t w = 0, h = 0;
  td_primary_size(&w, &h);
  setScreen(w, h);
  uint16_t buf[64] = {};
  td_primary_name(buf, 64);
  name = trim(utf16String(buf, 64));
  if (name.empty()) name = "Display";

  std::vector<Display> list = windowsDisplays();
  Display main = mainDisplay(list);
  {
    std::unique_lock lock(displayMu);
    displays = list;
    selected = main;
  }
  {
    std::lock_guard lock(captureMu);
    td_capture_select(capture, main.ID);
  }
  caps.Screen = caps.Input = caps.TypesText = true;
  caps.Resizable = hasOtherModes();
  caps.Session = "windows";
  caps.Server = td_capture_method();
  resized = td_display_resized() == 1;
  {
    std::lock_guard lock(captureMu);
    double damage = 0;
    // A probe without waiting, to learn whether capture works at all. Access denied and access
    // lost are let through because they can pass, for instance when Windows switches desktops.
    int32_t r = td_capture_next(capture, 0, &damage);
    if (r < 0 && r != TD_E_ACCESSDENIED && r != TD_DXGI_ERROR_ACCESS_LOST) {
      base::Logf("screen capture unavailable: %s", hresult(r).Text());
      caps.Screen = false;
    }
  }
  std::lock_guard lock(clipboardMu);
  clipboard = td_clipboard_new();
  if (!clipboard) base::Logf("clipboard unavailable");
}

void windows::setScreen(int width, int height) {
  // Both sizes go into one value so that Screen reads a matching pair: 1920 x 1080 is stored as
  // 0x0000078000000438.
  screenSize = (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
  std::unique_lock lock(displayMu);
  // ID 0 means no display has been selected yet, as in the first call from open.
  if (selected.ID != 0) {
    selected.Width = width;
    selected.Height = height;
  }
}

// Reads at most 32 displays afresh from the system. Scale is raised to at least 1, and a display
// without a name is called by its place in the list, not by its ID.
std::vector<Display> windows::windowsDisplays() {
  td_display_info infos[32];
  int32_t n = td_displays(infos, 32);
  std::vector<Display> out;
  for (int32_t i = 0; i < n; i++) {
    const td_display_info& r = infos[i];
    Display d;
    d.ID = r.id;
    d.X = r.x;
    d.Y = r.y;
    d.Width = r.width;
    d.Height = r.height;
    d.Rotation = r.rotation;
    d.Scale = std::max(r.scale, 1);
    d.IsMain = r.primary != 0;
    d.Name = trim(utf16String(r.name, 64));
    if (d.Name.empty()) d.Name = base::Sprintf("Display %d", i + 1);
    out.push_back(d);
  }
  return out;
}

bool windows::sessionLocked() { return td_session_unlocked(0xFFFFFFFFu) != 1; }

desktop::Screen windows::Screen() {
  Display sel;
  {
    std::shared_lock lock(displayMu);
    sel = selected;
  }
  // Without a usable selected display, the answer falls back to the last stored size and the
  // primary display's name.
  if (sel.Width <= 0) {
    uint64_t size = screenSize;
    return desktop::Screen{static_cast<int>(size >> 32), static_cast<int>(size & 0xFFFFFFFF), name,
                           resized, 1};
  }
  return desktop::Screen{sel.Width, sel.Height, sel.Name, resized, std::max(sel.Scale, 1)};
}

desktop::Capabilities windows::Capabilities() {
  if (closed) {
    desktop::Capabilities none;
    none.Session = "none";
    return none;
  }
  if (consoleHostMode()) return caps;
  if (!sessionLocked()) return caps;
  // Only the copy is changed, so the stored capabilities show again at the first call after
  // unlocking.
  desktop::Capabilities c = caps;
  c.Screen = c.Input = false;
  c.Problem = kLockedProblem;
  return c;
}

// Lists the displays and brings the selection up to date with them. If the selected one is gone,
// the main one takes its place and a notice is kept until SelectDisplay succeeds.
std::vector<Display> windows::Displays() {
  std::vector<Display> list = windowsDisplays();
  bool changed = false;
  int id = 0;
  {
    std::unique_lock lock(displayMu);
    auto it = std::find_if(list.begin(), list.end(), [&](const Display& d) { return d.ID == selected.ID; });
    if (it != list.end()) {
      selected = *it;
    } else {
      selected = mainDisplay(list);
      displayNotice = "display-disconnected";
      changed = true;
      id = selected.ID;
    }
    displays = list;
  }
  // Done after displayMu is released, to keep the lock order. Held input is released because it
  // was meant for the display that went away.
  if (changed) {
    ReleaseAll();
    std::lock_guard lock(captureMu);
    td_capture_select(capture, id);
    // Two displays can have the same size, which the size checks in consoleFrame wouldn't notice,
    // so the kept picture is dropped explicitly.
    console.invalidate();
  }
  return list;
}

base::Error windows::SelectDisplay(int id) {
  // Looked up in a fresh list, so a display plugged in since the last Displays call can be chosen.
  // An unknown ID changes nothing.
  std::vector<Display> list = windowsDisplays();
  auto it = std::find_if(list.begin(), list.end(), [&](const Display& d) { return d.ID == id; });
  if (it == list.end()) return base::Errorf("display %d is unavailable", id);
  {
    std::lock_guard lock(captureMu);
    td_capture_select(capture, id);
    console.invalidate();
  }
  {
    std::unique_lock lock(displayMu);
    selected = *it;
    displayNotice.clear();
  }
  setScreen(it->Width, it->Height);
  return base::Error();
}

Display windows::SelectedDisplay() {
  std::shared_lock lock(displayMu);
  return selected;
}

std::string windows::DisplayNotice() {
  std::shared_lock lock(displayMu);
  return displayNotice;
}

// Moves to the next picture and returns the damaged share, or 0 when there is none. The caller
// holds captureMu.
double windows::next(uint32_t timeoutMs) {
  double damage = 0;
  int32_t r = td_capture_next(capture, timeoutMs, &damage);
  if (r < 0) {
    base::Error err = hresult(r);
    // Logged only at the start of a run of failures. A timeout leaves captureErr alone; the next
    // picture clears it.
    if (!captureErr) base::Logf("screen capture paused: %v", err);
    captureErr = err;
    return 0;
  }
  if (r == 0) return 0;
  if (captureErr) {
    base::Logf("screen capture resumed");
    captureErr = base::Error();
  }
  int32_t w = 0, h = 0;
  td_capture_size(capture, &w, &h);
  setScreen(w, h);
  // 0 means no new picture to the caller, so a new picture with no reported damage still returns a
  // tiny share.
  return std::clamp(damage, 0.000001, 1.0);
}

base::Error windows::grabConsole(uint8_t* dst, int top, int width, int rows) {
  Display sel = SelectedDisplay();
  // top counts from the display's own first row: with the display at Y 100, top 20 reads from
  // desktop row 120.
  uint32_t code = td_gdi_capture(dst, sel.X, sel.Y + top, width, rows);
  if (code != 0) return base::Errorf("secure desktop capture: %w", windowsError(code));
  return base::Error();
}

bool windows::consoleDamage(int width, int height, int& top, int& bottom) {
  Display sel = SelectedDisplay();
  int32_t t = 0, b = 0;
  if (td_gdi_damage(sel.X, sel.Y, width, height, &t, &b) != 1) return false;
  top = t;
  bottom = b;
  return true;
}

namespace {

// `sized`: the buffer cut to n when its capacity suffices, else exactly n.
void sized(std::vector<uint8_t>& buf, size_t n) {
  if (buf.capacity() < n) {
    // A fresh vector, because growing with resize would copy old bytes that are about to be
    // overwritten.
    std::vector<uint8_t> fresh(n);
    buf.swap(fresh);
  } else {
    buf.resize(n);
  }
}

// Rows [first, end) of [top, bottom) hold every difference between the two
// pictures of `row` bytes a row; false when they are the same.
bool differingRows(const uint8_t* a, const uint8_t* b, size_t row, int top, int bottom, int& first, int& end) {
  auto same = [&](int y) { return std::memcmp(a + y * row, b + y * row, row) == 0; };
  int t = top;
  while (t < bottom && same(t)) t++;
  if (t == bottom) return false;
  // Row t is known to differ, so the search from the bottom stops there. If only rows 3 and 7 of 0
  // to 9 differ, the result is [3, 8), equal rows between them included.
  int e = bottom;
  while (e > t + 1 && same(e - 1)) e--;
  first = t;
  end = e;
  return true;
}

// Shared by all console frames, so two pictures in this process don't get the same serial. The
// first is 1, which leaves 0 free to mean no earlier picture.
std::atomic<uint64_t> pictureSerials{0};

}  // namespace

// Records one step from the old serial to a new one, with the rows it touched. The slots form a
// ring, so the newest step overwrites the oldest once kChanges are held.
void consoleFrame::changed(int first, int end) {
  const uint64_t from = serial;
  serial = ++pictureSerials;
  changes[changeCount % kChanges] = change{from, serial, first, end};
  changeCount++;
}

// Walks the steps from the newest back to `since`, joining their rows. With steps 5 to 8 on rows
// [10, 12) and 8 to 9 on [40, 41), asking since 5 gives [10, 41). The current serial gives true
// with an empty range.
bool consoleFrame::changedSince(uint64_t since, int& first, int& end) const {
  if (!valid || since == 0) return false;
  first = end = 0;
  if (since == serial) return true;
  const size_t kept = std::min(changeCount, kChanges);
  for (size_t i = 0; i < kept; i++) {
    const change& c = changes[(changeCount - 1 - i) % kChanges];
    // An empty range means nothing is joined yet; taking the minimum with its 0 would stretch the
    // result up to the first row.
    if (first == end) {
      first = c.first;
      end = c.end;
    } else {
      first = std::min(first, c.first);
      end = std::max(end, c.end);
    }
    if (c.from == since) return true;
  }
  // The step from `since` is no longer held or never was, so the rows gathered so far are
  // incomplete and must not be used.
  return false;
}

// Brings the kept picture up to date and says whether it changed. It grabs the whole picture when
// the size is new, the damage is unknown or a recheck is due, and otherwise just the damaged rows.
base::Result<bool> consoleFrame::refresh(int w, int h, const grab& g, const damage& d) {
  const size_t row = static_cast<size_t>(w) * 4;
  int top = 0, bottom = h;
  // Asked every time, so that what it reports next starts from this grab.
  const bool known = d && d(w, h, top, bottom);
  const bool same = valid && w == width && h == height;
  sized(spare, row * h);
  // The counter comes last, so it moves only when a partial grab would do. Every kWholeEvery-th
  // time a whole grab picks up what the damage reports missed.
  if (!same || !known || recheck || ++sinceWhole >= kWholeEvery) {
    sinceWhole = 0;
    recheck = false;
    if (base::Error err = g(spare.data(), 0, w, h)) {
      recheck = true;
      return err;
    }
    int first = 0, end = h;
    // An equal picture keeps its serial, so a reader that already has it is told nothing changed.
    // For a new size the comparison is skipped and all rows count as changed.
    if (same && !differingRows(pix.data(), spare.data(), row, 0, h, first, end)) return false;
    pix.swap(spare);
    // Steps recorded for another size name rows of a different picture, so the history starts
    // again.
    if (!same) changeCount = 0;
    width = w;
    height = h;
    valid = true;
    changed(first, end);
    return true;
  }
  // Clamped to the picture, with bottom no less than top, so a reversed report becomes an empty
  // one.
  top = std::clamp(top, 0, h);
  bottom = std::clamp(bottom, top, h);
  if (top == bottom) return false;
  // Only the rows drawn into are grabbed, and only those that differ are
  // copied into the picture.
  if (base::Error err = g(spare.data() + top * row, top, w, bottom - top)) {
    recheck = true;  // the damage taken for this grab is gone
    return err;
  }
  int first = 0, end = 0;
  if (!differingRows(pix.data(), spare.data(), row, top, bottom, first, end)) return false;
  // The grab was written at its own row offsets, so one index fits both buffers. The buffers can't
  // be swapped here, as the other rows of spare are old.
  std::memcpy(pix.data() + first * row, spare.data() + first * row, (end - first) * row);
  changed(first, end);
  return true;
}

base::Result<Frame> consoleFrame::frame(int w, int h, const grab& g) {
  if (!valid || w != width || h != height) {
    // Invalidated before pix is overwritten, so a grab that fails half-way is not handed out later
    // as a picture.
    invalidate();
    sized(pix, static_cast<size_t>(w) * h * 4);
    if (base::Error err = g(pix.data(), 0, w, h)) return err;
    width = w;
    height = h;
    valid = true;
    changed(0, h);
  }
  return Frame{std::span<uint8_t>(pix.data(), pix.size()), width, height, width * 4};
}

base::Result<bool> windows::refreshConsole(int width, int height) {
  return console.refresh(
      width, height, [this](uint8_t* dst, int top, int w, int rows) { return grabConsole(dst, top, w, rows); },
      [this](int w, int h, int& top, int& bottom) { return consoleDamage(w, h, top, bottom); });
}

// Doesn't wait for a picture. In console host mode a failure returns 1, which leads the caller to
// ask for the picture and get the stored error; a change returns a tiny share, as its real size
// isn't measured.
double windows::TakeDamage() {
  std::lock_guard lock(captureMu);
  if (closed) return 0;
  if (consoleHostMode()) {
    desktop::Screen s = Screen();
    if (s.Width < 1 || s.Height < 1) {
      consoleCaptureErr = base::Error::New("capture: invalid secure desktop size");
      return 1;
    }
    auto changed = refreshConsole(s.Width, s.Height);
    consoleCaptureErr = changed.ok() ? base::Error() : changed.error();
    if (!changed.ok()) return 1;
    return *changed ? 0.000001 : 0;
  }
  return next(0);
}

base::Result<Frame> windows::Capture() {
  std::lock_guard lock(captureMu);
  if (closed) return base::Error::New("desktop closed");
  if (consoleHostMode()) {
    ASSIGN_OR_RETURN(Frame f, consoleCapture());
    console.recheck = true;  // the caller may draw into it
    return f;
  }
  int32_t w = 0, h = 0;
  RETURN_IF_ERROR(captureSize(w, h));
  return copyCapture(w, h);
}

base::Result<ChangedPicture> windows::CaptureChanges(uint64_t since) {
  if (!consoleHostMode()) {
    // CaptureView takes captureMu itself, so this branch comes before the lock. No change history
    // is kept on this path.
    ASSIGN_OR_RETURN(FrameView v, CaptureView());
    return ChangedPicture{.frame = v};
  }
  std::lock_guard lock(captureMu);
  if (closed) return base::Error::New("desktop closed");
  ASSIGN_OR_RETURN(Frame f, consoleCapture());
  ChangedPicture c{.frame = {f.Pix, f.Width, f.Height, f.Stride}, .serial = console.serial};
  c.known = console.changedSince(since, c.firstRow, c.endRow);
  return c;
}

base::Result<FrameView> windows::CaptureView() {
  std::lock_guard lock(captureMu);
  if (closed) return base::Error::New("desktop closed");
  auto viewOf = [](const Frame& f) { return FrameView{f.Pix, f.Width, f.Height, f.Stride}; };
  if (consoleHostMode()) {
    ASSIGN_OR_RETURN(Frame f, consoleCapture());
    return viewOf(f);
  }
  int32_t w = 0, h = 0;
  RETURN_IF_ERROR(captureSize(w, h));
  const uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  if (td_capture_view(capture, &pixels, &pitch) && pitch >= w * 4) {
    // The last row counts without its padding, which may lie outside the mapped memory: 100 pixels
    // by 3 rows at pitch 512 gives 2 * 512 + 400 = 1424 bytes.
    const size_t n = static_cast<size_t>(pitch) * (h - 1) + static_cast<size_t>(w) * 4;
    return FrameView{std::span<const uint8_t>(pixels, n), w, h, pitch};
  }
  ASSIGN_OR_RETURN(Frame f, copyCapture(w, h));  // a turned display
  return viewOf(f);
}

base::Result<Frame> windows::consoleCapture() {
  // A failed TakeDamage is reported until a later one succeeds, rather than passing off the older
  // picture as current.
  if (consoleCaptureErr) return consoleCaptureErr;
  desktop::Screen s = Screen();
  if (s.Width <= 0 || s.Height <= 0) return base::Error::New("capture: invalid secure desktop size");
  return console.frame(s.Width, s.Height,
                       [this](uint8_t* dst, int top, int w, int rows) { return grabConsole(dst, top, w, rows); });
}

// The size is unknown before the first picture, so this waits up to 100 ms for one. The caller
// holds captureMu.
base::Error windows::captureSize(int32_t& w, int32_t& h) {
  if (!td_capture_size(capture, &w, &h)) next(100);
  if (!td_capture_size(capture, &w, &h)) {
    if (captureErr) return base::Errorf("capture: %w", captureErr);
    return base::Error::New("capture: no image yet");
  }
  return {};
}

base::Result<Frame> windows::copyCapture(int32_t w, int32_t h) {
  size_t n = static_cast<size_t>(w) * h * 4;
  // The buffer only grows; the returned span is cut to the n bytes of this picture.
  if (frame.size() < n) {
    std::vector<uint8_t> fresh(n);
    frame.swap(fresh);
  }
  if (!td_capture_read(capture, frame.data())) {
    return base::Error::New("capture: the image couldn't be read");
  }
  return Frame{std::span<uint8_t>(frame.data(), n), w, h, w * 4};
}

void windows::WakeScreen() { (void)td_wake(); }

// Replaces any running watch; an empty callback just ends it. The callback runs on the watcher
// thread and must not call WatchChanges or Close, since both join that thread.
bool windows::WatchChanges(std::function<void(bool watching)> onChange) {
  std::lock_guard lock(watchMu);
  endWatch();
  if (!onChange) return true;
  if (closed) return false;
  watch = td_change_watch_new();
  if (!watch) return false;
  // The thread has its own copy of the handle, so it never reads the member that endWatch clears.
  watcher = std::jthread([w = watch, fn = std::move(onChange)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The timeout only bounds a wait that nothing interrupts.
      const int32_t r = td_change_watch_wait(w, 60'000);
      if (stop.stop_requested()) return;
      if (r < 0) {
        base::Logf("screen change watch ended: %v", hresult(r));
        fn(false);
        return;
      }
      if (r == 1) fn(true);
    }
  });
  return true;
}

void windows::endWatch() {
  if (!watch) return;
  // The stop is requested before the wait is interrupted, so the woken thread sees it. The handle
  // is freed only after the join, because the thread uses it until then. The caller holds watchMu.
  watcher.request_stop();
  td_change_watch_interrupt(watch);
  watcher.join();
  td_change_watch_free(watch);
  watch = nullptr;
}

void windows::Close() {
  // Set before any lock is taken, so a capture call that gets captureMu after the free sees it and
  // leaves the null handle alone. Likewise WatchChanges either sees it or has its new watch ended
  // below.
  closed = true;
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lock(watchMu);
      endWatch();
    }
    ReleaseAll();
    {
      std::lock_guard lock(captureMu);
      td_capture_free(capture);
      capture = nullptr;
    }
    std::lock_guard lock(clipboardMu);
    td_clipboard_free(clipboard);
    clipboard = nullptr;
  });
}

}  // namespace desktop
