// Input injection of the Windows desktop: browser codes to scan codes, the
// key planner that keeps the modifiers in line with the browser's, pacing,
// the wheel, the pointer and typed text.
#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/desktop/windows_internal.h"

namespace desktop {

namespace {

using namespace std::chrono_literals;

// Turns browser key codes, pointer moves, wheel deltas and text into injected Windows input. A key
// is looked up as a scan code and waits for its slot in the pacing. keyPlan then works out the
// events from the held-key map without sending, and applyKeyPlan sends them and updates that map.
// Held keys, pressed buttons, scroll remainders, the NumLock state and the time of the last key
// are shared and accessed under inputMu. The pacing step takes that lock itself, so it must run
// before its caller locks.
constexpr auto kKeySpacing = 16ms;
// Caps the waiting that can be saved up; once it is spent, keys go out unspaced instead of lagging
// further behind.
constexpr auto kAllowanceCap = 1s;

// Built on first use and never freed, so no destructor runs at exit. The string_view keys point at
// string literals, which live as long as the program.
const std::unordered_map<std::string_view, uint32_t>& scanCodes() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, uint32_t>();
    // Numbers the names consecutively, so their order matters: KeyA is the 30th name in the row
    // from 0x01 and gets 0x1E. Inserting a name shifts all that follow it in the row.
    auto row = [&](uint32_t first, std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) (*m)[n] = first++;
    };
    row(0x01, {"Escape", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7",
               "Digit8", "Digit9", "Digit0", "Minus", "Equal", "Backspace", "Tab", "KeyQ", "KeyW",
               "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP", "BracketLeft",
               "BracketRight", "Enter", "ControlLeft", "KeyA", "KeyS", "KeyD", "KeyF", "KeyG",
               "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon", "Quote", "Backquote", "ShiftLeft",
               "Backslash", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma",
               "Period", "Slash", "ShiftRight", "NumpadMultiply", "AltLeft", "Space", "CapsLock",
               "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"});
    // 0x45 is skipped: Pause and NumLock go out as virtual keys, see windowsKey and sendKey.
    row(0x46, {"ScrollLock", "Numpad7", "Numpad8", "Numpad9", "NumpadSubtract", "Numpad4",
               "Numpad5", "Numpad6", "NumpadAdd", "Numpad1", "Numpad2", "Numpad3", "Numpad0",
               "NumpadDecimal"});
    row(0x56, {"IntlBackslash", "F11", "F12", "NumpadEqual"});
    row(0x64, {"F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23"});
    row(0x70, {"KanaMode", "Lang2", "Lang1", "IntlRo"});
    row(0x76, {"F24"});
    row(0x79, {"Convert"});
    row(0x7B, {"NonConvert"});
    row(0x7D, {"IntlYen", "NumpadComma"});
    // The 0xE0 prefix in this and the later rows marks an extended key; sendKey turns it into a
    // flag and sends the low byte.
    row(0xE010, {"MediaTrackPrevious"});
    row(0xE019, {"MediaTrackNext"});
    row(0xE01C, {"NumpadEnter", "ControlRight"});
    row(0xE020, {"AudioVolumeMute", "LaunchApp2", "MediaPlayPause"});
    row(0xE024, {"MediaStop"});
    row(0xE02E, {"AudioVolumeDown"});
    row(0xE030, {"AudioVolumeUp"});
    row(0xE032, {"BrowserHome"});
    row(0xE035, {"NumpadDivide"});
    row(0xE037, {"PrintScreen", "AltRight"});
    row(0xE047, {"Home", "ArrowUp", "PageUp"});
    row(0xE04B, {"ArrowLeft"});
    row(0xE04D, {"ArrowRight"});
    row(0xE04F, {"End", "ArrowDown", "PageDown", "Insert", "Delete"});
    row(0xE05B, {"MetaLeft", "MetaRight", "ContextMenu", "Power", "Sleep"});
    row(0xE063, {"WakeUp"});
    row(0xE065, {"BrowserSearch", "BrowserFavorites", "BrowserRefresh", "BrowserStop",
                 "BrowserForward", "BrowserBack", "LaunchApp1", "LaunchMail", "MediaSelect"});
    // Second names for the codes of MetaLeft and MetaRight.
    row(0xE05B, {"OSLeft", "OSRight"});
    return m;
  }();
  return *map;
}

// Ctrl, Shift, Alt, Meta: left and right keys.
constexpr uint32_t kModifierKeys[4][2] = {
    {0x1D, 0xE01D}, {0x2A, 0x36}, {0x38, 0xE038}, {0xE05B, 0xE05C}};

// Returns -1 for a key that is no modifier. The rows share their order with the wanted array in
// keyPlan, so change both together.
int modifierRow(uint32_t key) {
  for (int r = 0; r < 4; r++) {
    if (kModifierKeys[r][0] == key || kModifierKeys[r][1] == key) return r;
  }
  return -1;
}

bool contains(const std::vector<uint32_t>& v, uint32_t k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

// Some held key other than `except` holds `key` on its with-list.
bool pressedFor(const heldKeys& held, uint32_t key, uint32_t except) {
  for (const auto& [k, with] : held) {
    if (k != except && contains(with, key)) return true;
  }
  return false;
}

// Afterwards no other key's release takes this key along; its own entry in the map stays.
void disown(heldKeys& held, uint32_t key) {
  for (auto& [k, with] : held) with.erase(std::remove(with.begin(), with.end(), key), with.end());
}

void forget(heldKeys& held, uint32_t key) {
  held.erase(key);
  disown(held, key);
}

// Reads the last Windows error, so call it straight after the call that failed. Wrapping
// errInputRefused keeps base::Is working on the result.
base::Error refusal() {
  return base::Errorf("%w (Windows error %d)", errInputRefused, td_last_error());
}

}  // namespace

std::optional<uint32_t> windowsKey(std::string_view code) {
  const auto& map = scanCodes();
  if (auto it = map.find(code); it != map.end()) return it->second;
  if (code == "Pause") return kKeyPause;
  if (code == "NumLock") return kKeyNumLock;
  return std::nullopt;
}

// Only computes: held is read, not changed, so the plan is valid just while the map stays as it
// was. Each held key carries a with-list of the added modifiers it relies on, which decides when
// those are let go.
std::vector<keyEvent> keyPlan(uint32_t k, bool down, const Modifiers& m, const heldKeys& held) {
  std::vector<keyEvent> plan;
  auto heldIt = held.find(k);
  bool wasHeld = heldIt != held.end();
  std::vector<uint32_t> prev = wasHeld ? heldIt->second : std::vector<uint32_t>{};
  // A modifier key is itself the change of state, so the reported modifiers are not applied around
  // it.
  bool sync = m.Present && modifierRow(k) < 0;
  const bool wanted[4] = {m.Ctrl, m.Shift, m.Alt, m.Meta};
  std::vector<uint32_t> with;
  if (sync) {
    for (int r = 0; r < 4; r++) {
      uint32_t L = kModifierKeys[r][0], R = kModifierKeys[r][1];
      if (wanted[r] && down) {
        if (!held.count(L) && !held.count(R)) {
          // Neither side is down, so the left key is added and put on k's with-list.
          plan.push_back({L, true, {}, true});
          with.push_back(L);
        } else {
          for (uint32_t key : {L, R}) {
            // Shares a modifier that was added for another key. One the user really holds is on no
            // list, is not claimed here and so outlives k. Skipping those in prev avoids
            // duplicates when k repeats.
            if (pressedFor(held, key, k) && !contains(prev, key)) with.push_back(key);
          }
        }
      } else if (!wanted[r]) {
        for (uint32_t key : {L, R}) {
          if (!held.count(key)) continue;
          if (!down && contains(prev, key)) continue;  // follows k's own release
          plan.push_back({key, false, {}, false});
        }
      }
    }
  }
  if (down) {
    plan.push_back({k, true, with, false});
    return plan;
  }
  // Without a recorded press there is nothing to release, though modifier corrections planned
  // above still go out.
  if (!wasHeld) return plan;
  plan.push_back({k, false, {}, false});
  // Added modifiers go up after k, in reverse order of their pressing. One still needed by another
  // held key stays down, unless the browser reports it up.
  for (auto it = prev.rbegin(); it != prev.rend(); ++it) {
    uint32_t mod = *it;
    if (!held.count(mod)) continue;
    int r = modifierRow(mod);
    if (sync && r >= 0 && !wanted[r]) {
      plan.push_back({mod, false, {}, false});
    } else if (!pressedFor(held, mod, k)) {
      plan.push_back({mod, false, {}, false});
    }
  }
  return plan;
}

base::Error applyKeyPlan(const std::vector<keyEvent>& plan, heldKeys& held,
                         const std::function<base::Error(uint32_t, bool)>& send) {
  for (size_t i = 0; i < plan.size(); i++) {
    const keyEvent& ev = plan[i];
    if (ev.down) {
      // A real press takes over a modifier that was added earlier, so releasing the key it was
      // added for no longer lifts it.
      if (!ev.added) disown(held, ev.key);
      // Recorded before sending, so a refused press is still followed by a release later.
      std::vector<uint32_t>& entry = held[ev.key];
      entry.insert(entry.end(), ev.with.begin(), ev.with.end());
    }
    if (base::Error err = send(ev.key, ev.down)) {
      // After a refusal, undo the modifiers added so far and still try the releases that were to
      // come. A key whose release is refused as well stays in held for ReleaseAll.
      for (size_t j = 0; j < plan.size(); j++) {
        if ((j <= i && plan[j].added) || (j > i && !plan[j].down)) {
          if (!send(plan[j].key, false)) forget(held, plan[j].key);
        }
      }
      return err;
    }
    if (!ev.down) forget(held, ev.key);
  }
  return base::Error();
}

// Starts with the full cap and regains half of the elapsed time. With 984 ms left and 16 ms gone
// by, 8 ms come back, and a 16 ms wait leaves 976 ms. A wait that does not fit costs nothing.
bool allowance::covers(base::SteadyTime now, std::chrono::nanoseconds wait,
                       std::chrono::nanoseconds cap) {
  if (!at) {
    left = cap;
  } else {
    left = std::min<std::chrono::nanoseconds>(cap, left + (now - *at) / 2);
  }
  at = now;
  if (left >= wait) {
    left -= wait;  // spend
    return true;
  }
  return false;
}

// NaN and infinity count as no movement, which also keeps them out of the running remainder.
double boundScroll(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -1200.0, 1200.0);
}

void windows::sleepFor(std::chrono::nanoseconds d) {
  if (sleep_) {
    sleep_(d);
    return;
  }
  base::SleepOn(clock_, d);
}

// Waits until 16 ms after the last key: 6 ms after it, the wait is 10 ms. The sleep happens
// outside the lock, so other input and ReleaseAll are not held up.
void windows::spaced() {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(inputMu);
    base::SteadyTime now = clock_.Now();
    if (sentAt) wait = *sentAt + kKeySpacing - now;
    if (wait.count() > 0 && !pacing.covers(now, wait, kAllowanceCap)) wait = {};
  }
  if (wait.count() > 0) sleepFor(wait);
}

base::Error windows::mouse(uint32_t flags, int32_t data) {
  if (!td_mouse(flags, 0, 0, data)) return refusal();
  return base::Error();
}

// Virtual keys carry the kVirtualKey bit and are sent by key code; the others go by scan code,
// such as 0xE04B as 0x4B with the extended flag.
base::Error windows::sendKey(uint32_t key, bool down) {
  int32_t ok;
  if (key & kVirtualKey) {
    uint16_t vk = key & 0xFFFF;
    uint32_t flags = (down ? 0 : TD_KEYEVENTF_KEYUP) | (vk == TD_VK_NUMLOCK ? TD_KEYEVENTF_EXTENDEDKEY : 0);
    ok = td_key(vk, 0x45, flags);
  } else {
    uint32_t flags = TD_KEYEVENTF_SCANCODE | (down ? 0 : TD_KEYEVENTF_KEYUP) |
                     ((key & 0xE000) == 0xE000 ? TD_KEYEVENTF_EXTENDEDKEY : 0);
    ok = td_key(0, key & 0xFF, flags);
  }
  return ok ? base::Error() : refusal();
}

base::Error windows::MovePointer(int x, int y) {
  desktop::Screen s = Screen();
  Display sel = SelectedDisplay();
  int32_t left, top, vw, vh;
  td_virtual_screen(&left, &top, &vw, &vh);
  if (vw <= 0 || vh <= 0) return errInputRefused;
  // The outer max comes last, so a screen of zero width still gives 0 and not -1.
  x = std::max(std::min(x, s.Width - 1), 0);
  y = std::max(std::min(y, s.Height - 1), 0);
  int64_t px = sel.X + x, py = sel.Y + y;
  // Scales to the 0..65536 range of the virtual desktop, rounding up so that converting back lands
  // on the same pixel. On a 1920 wide desktop, x 1919 gives 65502; 65501 would map back to 1918.
  int64_t ax = ((px - left) * 65536 + vw - 1) / vw;
  int64_t ay = ((py - top) * 65536 + vh - 1) / vh;
  if (td_mouse(TD_MOUSEEVENTF_MOVE | TD_MOUSEEVENTF_ABSOLUTE | TD_MOUSEEVENTF_VIRTUALDESK,
               static_cast<int32_t>(ax), static_cast<int32_t>(ay), 0)) {
    return base::Error();
  }
  // Taken before the fallback runs, since that call could replace the last error.
  base::Error refused = refusal();
  if (td_set_cursor_pos(static_cast<int32_t>(px), static_cast<int32_t>(py))) return base::Error();
  return refused;
}

base::Error windows::Button(int button, bool down) {
  static constexpr uint32_t kFlags[5][2] = {
      {TD_MOUSEEVENTF_LEFTDOWN, TD_MOUSEEVENTF_LEFTUP},
      {TD_MOUSEEVENTF_MIDDLEDOWN, TD_MOUSEEVENTF_MIDDLEUP},
      {TD_MOUSEEVENTF_RIGHTDOWN, TD_MOUSEEVENTF_RIGHTUP},
      {TD_MOUSEEVENTF_XDOWN, TD_MOUSEEVENTF_XUP},
      {TD_MOUSEEVENTF_XDOWN, TD_MOUSEEVENTF_XUP}};
  // Unknown buttons are ignored and count as success.
  if (button < 0 || button > 4) return base::Error();
  int32_t data = button == 3 ? 1 : button == 4 ? 2 : 0;
  std::lock_guard lock(inputMu);
  if (down) {
    // Recorded before sending, so ReleaseAll also covers a press that was refused.
    buttons[button] = true;
  } else {
    buttons.erase(button);
  }
  return mouse(kFlags[button][down ? 0 : 1], data);
}

base::Error windows::Scroll(double dx, double dy) {
  std::lock_guard lock(inputMu);
  // Bounded before scaling: a huge delta must saturate, not overflow to
  // infinity and count as no scroll at all.
  scrollY = boundScroll(scrollY + boundScroll(boundScroll(dy) * 120 / 100));
  scrollX = boundScroll(scrollX + boundScroll(boundScroll(dx) * 120 / 100));
  base::Error vertical, horizontal;
  // Only whole units are sent and the fraction is carried over: two deltas of 0.5 add up to 1.2,
  // which sends 1 and keeps 0.2.
  double t = std::trunc(scrollY);
  if (t != 0) {
    scrollY -= t;
    vertical = mouse(TD_MOUSEEVENTF_WHEEL, static_cast<int32_t>(-t));
  }
  t = std::trunc(scrollX);
  if (t != 0) {
    scrollX -= t;
    horizontal = mouse(TD_MOUSEEVENTF_HWHEEL, static_cast<int32_t>(t));
  }
  return base::Join(vertical, horizontal);
}

base::Error windows::Key(std::string_view code, bool down, const Modifiers& modifiers) {
  std::optional<uint32_t> key = windowsKey(code);
  if (!key) return base::Error();
  // Must come before the lock below, because it locks inputMu itself.
  spaced();
  std::lock_guard lock(inputMu);
  // Destroyed before the lock is released, so sentAt is written under inputMu on each return path,
  // failures included.
  struct Stamp {
    windows* w;
    ~Stamp() { w->sentAt = w->clock_.Now(); }
  } stamp{this};
  if (modifiers.NumLock) {
    if (!numLockKnown) {
      numLockState = td_num_lock() == 1;
      numLockKnown = true;
    }
    if (numLockState != *modifiers.NumLock) {
      base::Error press = sendKey(kKeyNumLock, true);
      base::Error release = sendKey(kKeyNumLock, false);
      // Whether the toggle took effect is now unclear, so the next key reads the real state again.
      // The key itself is not sent.
      if (press || release) {
        numLockKnown = false;
        return base::Join(press, release);
      }
    }
    numLockState = *modifiers.NumLock;
    // The reported state has already been applied; forwarding the key too would toggle it back.
    if (*key == kKeyNumLock) return base::Error();
  } else if (*key == kKeyNumLock && down) {
    // A repeated press would toggle NumLock again.
    if (held.count(kKeyNumLock)) return base::Error();
    numLockKnown = false;
  }
  std::vector<keyEvent> plan = keyPlan(*key, down, modifiers, held);
  return applyKeyPlan(plan, held, [this](uint32_t k, bool d) { return sendKey(k, d); });
}

base::Error windows::typeCharacter(uint32_t cp) {
  std::lock_guard lock(inputMu);
  struct Stamp {
    windows* w;
    ~Stamp() { w->sentAt = w->clock_.Now(); }
  } stamp{this};
  if (cp == '\t' || cp == '\n') {
    // Both names are in the scan code table, so the optional always holds a value.
    uint32_t key = *windowsKey(cp == '\t' ? "Tab" : "Enter");
    base::Error press = sendKey(key, true);
    base::Error release = sendKey(key, false);
    return base::Join(press, release);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  uint16_t units[2];
  int n = 1;
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D here and 0xDE00 below.
    units[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
    units[1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    units[0] = static_cast<uint16_t>(cp);
  }
  for (int i = 0; i < n; i++) {
    if (!td_key(0, units[i], TD_KEYEVENTF_UNICODE)) return refusal();
    if (!td_key(0, units[i], TD_KEYEVENTF_UNICODE | TD_KEYEVENTF_KEYUP)) return refusal();
  }
  return base::Error();
}

base::Error windows::TypeText(std::string_view text) {
  std::u16string units = utf16(text);
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t cp = units[i];
    // Joins a surrogate pair so it is paced as one character; a lone half is replaced by U+FFFD in
    // typeCharacter.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    }
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // Dropping the carriage return makes a CRLF press Enter once.
    if (control && cp != '\n' && cp != '\t') continue;
    spaced();
    // The first refusal ends the typing, leaving the rest of the text unsent.
    RETURN_IF_ERROR(typeCharacter(cp));
  }
  return base::Error();
}

void windows::ReleaseAll() {
  static constexpr uint32_t kRelease[5] = {TD_MOUSEEVENTF_LEFTUP, TD_MOUSEEVENTF_MIDDLEUP,
                                           TD_MOUSEEVENTF_RIGHTUP, TD_MOUSEEVENTF_XUP,
                                           TD_MOUSEEVENTF_XUP};
  std::lock_guard lock(inputMu);
  // Covers added modifiers too, as they have entries of their own. Errors are dropped and the
  // state is cleared regardless.
  for (const auto& [key, with] : held) (void)sendKey(key, false);
  for (const auto& [b, down] : buttons) {
    (void)mouse(kRelease[b], b == 3 ? 1 : b == 4 ? 2 : 0);
  }
  held.clear();
  buttons.clear();
  scrollX = scrollY = 0;
}

}  // namespace desktop
