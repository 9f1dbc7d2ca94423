// X11 backing of input, cursor and wake: XTest events for SendInput's, the
// XFixes cursor image and its serial for the cursor handle, and the screen
// saver reset. One connection serves them all, under one lock.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace td {
namespace {

// Scan code (set 1; 0xE0xx for extended keys) to Linux input event code; the
// X keycode is that code plus 8.
int evdevCode(uint16_t scan) {
  // The same number up to NumpadDecimal, and for IntlBackslash, F11, F12.
  if ((scan >= 0x01 && scan <= 0x53) || (scan >= 0x56 && scan <= 0x58)) return scan;
  switch (scan) {
    case 0x59: return 117;  // NumpadEqual
    case 0x70: return 93;   // KanaMode
    case 0x71: return 123;  // Lang2
    case 0x72: return 122;  // Lang1
    case 0x73: return 89;   // IntlRo
    case 0x76: return 194;  // F24
    case 0x79: return 92;   // Convert
    case 0x7B: return 94;   // NonConvert
    case 0x7D: return 124;  // IntlYen
    case 0x7E: return 121;  // NumpadComma
    case 0xE010: return 165;  // previous track
    case 0xE019: return 163;  // next track
    case 0xE01C: return 96;   // NumpadEnter
    case 0xE01D: return 97;   // ControlRight
    case 0xE020: return 113;  // mute
    case 0xE021: return 140;  // LaunchApp2 (calculator)
    case 0xE022: return 164;  // play/pause
    case 0xE024: return 166;  // stop
    case 0xE02E: return 114;  // volume down
    case 0xE030: return 115;  // volume up
    case 0xE032: return 172;  // browser home
    case 0xE035: return 98;   // NumpadDivide
    case 0xE037: return 99;   // PrintScreen
    case 0xE038: return 100;  // AltRight
    case 0xE047: return 102;  // Home
    case 0xE048: return 103;  // ArrowUp
    case 0xE049: return 104;  // PageUp
    case 0xE04B: return 105;  // ArrowLeft
    case 0xE04D: return 106;  // ArrowRight
    case 0xE04F: return 107;  // End
    case 0xE050: return 108;  // ArrowDown
    case 0xE051: return 109;  // PageDown
    case 0xE052: return 110;  // Insert
    case 0xE053: return 111;  // Delete
    case 0xE05B: return 125;  // MetaLeft
    case 0xE05C: return 126;  // MetaRight
    case 0xE05D: return 127;  // ContextMenu
    case 0xE05E: return 116;  // Power
    case 0xE05F: return 142;  // Sleep
    case 0xE063: return 143;  // WakeUp
    case 0xE065: return 217;  // BrowserSearch
    case 0xE066: return 156;  // BrowserFavorites
    case 0xE067: return 173;  // BrowserRefresh
    case 0xE068: return 128;  // BrowserStop
    case 0xE069: return 159;  // BrowserForward
    case 0xE06A: return 158;  // BrowserBack
    case 0xE06B: return 157;  // LaunchApp1
    case 0xE06C: return 155;  // LaunchMail
    case 0xE06D: return 226;  // MediaSelect
  }
  if (scan >= 0x64 && scan <= 0x6E) return 183 + (scan - 0x64);  // F13..F23
  return 0;
}

struct CursorImage {
  unsigned long serial = 0;
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint32_t> argb;  // premultiplied, as XFixes gives it
};

// The one input connection and what it remembers.
struct Input {
  std::mutex mu;
  x11::DisplayPtr dpy;  // guarded by mu
  double wheelRemainder[2] = {0, 0};  // guarded by mu; vertical, horizontal
  uint16_t highSurrogate = 0;         // guarded by mu
  // Spare keycodes for typed characters, least recently used first, and the
  // keysym each is bound to now. A character that is still bound reuses its
  // keycode, so a client that is behind on mapping changes reads it right.
  std::list<int> spare;                       // guarded by mu
  std::unordered_map<int, unsigned long> bound;  // guarded by mu
  // Keysyms reachable without a modifier in the keyboard's group now, and
  // their keycodes.
  std::unordered_map<unsigned long, int> plain;  // guarded by mu
  // The keymap read into spare and plain is out of date: not read yet, or
  // someone else changed the keymap or the group (a layout switch).
  bool keymapStale = true;   // guarded by mu
  bool keymapWatched = false;  // guarded by mu; XKB's notices asked for
  int xkbEventBase = -1;       // guarded by mu
  std::vector<int> ownChanges;  // guarded by mu; keycodes we rebound since the last notices
  CursorImage cursor;                         // guarded by mu

  Display* get() {
    if (dpy && x11::Broken(dpy.get())) dpy.reset();
    if (!dpy) dpy = x11::Connect();
    return dpy.get();
  }
};

Input& input() {
  static Input* in = new Input();
  return *in;
}

bool refused() {
  if (State().InputRefused()) {
    SetLastError(TD_ERROR_ACCESS_DENIED);
    return true;
  }
  return false;
}

// Asks for XKB's notices of keymap, keyboard and group changes on the input
// connection; they queue there and are read before each typed character.
void watchKeymap(Input& in, Display* d) {
  in.keymapWatched = true;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
  in.xkbEventBase = event;
  const unsigned long maps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d, XkbUseCoreKbd, maps, maps);
  XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
}

bool own(const Input& in, int first, int count) {
  return count == 1 && std::find(in.ownChanges.begin(), in.ownChanges.end(), first) != in.ownChanges.end();
}

// Reads the notices queued since the last character: any change but our own
// rebinding of one spare keycode makes the keymap stale.
void readNotices(Input& in, Display* d) {
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      if (ev.xmapping.request != MappingPointer && !own(in, ev.xmapping.first_keycode, ev.xmapping.count))
        in.keymapStale = true;
    } else if (in.xkbEventBase >= 0 && ev.type == in.xkbEventBase) {
      const auto& x = reinterpret_cast<const XkbEvent&>(ev);
      if (x.any.xkb_type == XkbNewKeyboardNotify) in.keymapStale = true;
      if (x.any.xkb_type == XkbStateNotify && (x.state.changed & XkbGroupStateMask)) in.keymapStale = true;
      if (x.any.xkb_type == XkbMapNotify && !own(in, x.map.first_key_sym, x.map.num_key_syms)) in.keymapStale = true;
    }
  }
  in.ownChanges.clear();
}

// Reads the keymap in the keyboard's group now: keys without any symbol
// are spare, and so are ours that still hold what we bound; the first level
// of every other key is typed on it.
void readKeymap(Input& in, Display* d) {
  in.keymapStale = false;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return;
  XkbStateRec state{};
  int group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  std::unordered_map<int, unsigned long> before = std::move(in.bound);
  std::list<int> spare;
  in.bound.clear();
  in.plain.clear();
  for (int kc = xkb->max_key_code; kc >= xkb->min_key_code; kc--) {
    const int groups = XkbKeyNumGroups(xkb, kc), width = XkbKeyGroupsWidth(xkb, kc);
    bool empty = true, onlyOurs = groups > 0;
    auto was = before.find(kc);
    for (int g = 0; g < groups; g++) {
      for (int l = 0; l < width; l++) {
        KeySym sym = XkbKeySymEntry(xkb, kc, l, g);
        if (sym != NoSymbol) empty = false;
        if (was == before.end() || (sym != NoSymbol && sym != was->second)) onlyOurs = false;
      }
    }
    if (empty || onlyOurs) {
      if (spare.size() >= 64) continue;
      spare.push_back(kc);
      if (onlyOurs && !empty) in.bound[kc] = was->second;
      continue;
    }
    // A group beyond the key's own is brought into range, as XKB does by
    // default (wrapping).
    KeySym first = XkbKeySymEntry(xkb, kc, 0, group % groups);
    if (first != NoSymbol) in.plain.emplace(first, kc);
  }
  // Keys still bound to a character go last: they are the likeliest to be
  // used again.
  spare.sort([&](int a, int b) { return in.bound.count(a) < in.bound.count(b); });
  in.spare = std::move(spare);
  XkbFreeKeyboard(xkb, 0, True);
}

// Types one code point through a spare keycode bound to its keysym.
bool typeCodePoint(Input& in, Display* d, uint32_t cp) {
  // Text is typed the same whatever the layout: a layout switched since the
  // last character is read again before this one goes out.
  if (!in.keymapWatched) watchKeymap(in, d);
  readNotices(in, d);
  if (in.keymapStale) readKeymap(in, d);
  if (in.spare.empty()) return false;
  unsigned long sym = cp <= 0xFF ? cp : 0x01000000 | cp;
  // A character the keymap has on a key's first level goes out on that key
  // while no modifier is down; the rest use spare keycodes, which are few
  // (19 under Xvfb), so each rebinding is one a slow client may misread.
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  const unsigned modifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
  if (auto it = in.plain.find(sym); it != in.plain.end() && !(mask & modifiers)) {
    XTestFakeKeyEvent(d, it->second, True, CurrentTime);
    XTestFakeKeyEvent(d, it->second, False, CurrentTime);
    XSync(d, False);
    return true;
  }
  int kc = -1;
  for (auto it = in.spare.begin(); it != in.spare.end(); ++it) {
    if (in.bound[*it] == sym) {
      kc = *it;
      in.spare.erase(it);
      break;
    }
  }
  if (kc < 0) {
    kc = in.spare.front();
    in.spare.pop_front();
    KeySym syms[2] = {sym, sym};  // both levels, so Shift or case rules can't change it
    XChangeKeyboardMapping(d, kc, 2, syms, 1);
    in.ownChanges.push_back(kc);  // its notices are ours, not a layout change
    XSync(d, False);
    in.bound[kc] = sym;
  }
  in.spare.push_back(kc);  // most recently used last
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
  XSync(d, False);
  return true;
}

}  // namespace
}  // namespace td

using td::input;

extern "C" {

int32_t td_mouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  td::SetLastError(0);
  if (td::refused()) return 0;
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) {
    td::SetLastError(TD_ERROR_GEN_FAILURE);
    return 0;
  }
  if (flags & TD_MOUSEEVENTF_MOVE) {
    if (flags & TD_MOUSEEVENTF_ABSOLUTE) {
      int32_t vx, vy, vw, vh;
      td_virtual_screen(&vx, &vy, &vw, &vh);
      // Rounds down, which undoes the caller's rounding up exactly.
      int64_t px = vx + static_cast<int64_t>(dx) * vw / 65536;
      int64_t py = vy + static_cast<int64_t>(dy) * vh / 65536;
      XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(px), static_cast<int>(py), CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
    }
  }
  auto button = [&](unsigned b, bool down) { XTestFakeButtonEvent(d, b, down, CurrentTime); };
  if (flags & TD_MOUSEEVENTF_LEFTDOWN) button(1, true);
  if (flags & TD_MOUSEEVENTF_LEFTUP) button(1, false);
  if (flags & TD_MOUSEEVENTF_MIDDLEDOWN) button(2, true);
  if (flags & TD_MOUSEEVENTF_MIDDLEUP) button(2, false);
  if (flags & TD_MOUSEEVENTF_RIGHTDOWN) button(3, true);
  if (flags & TD_MOUSEEVENTF_RIGHTUP) button(3, false);
  if (flags & (TD_MOUSEEVENTF_XDOWN | TD_MOUSEEVENTF_XUP)) {
    unsigned b = data == 2 ? 9 : 8;
    button(b, (flags & TD_MOUSEEVENTF_XDOWN) != 0);
  }
  for (int axis = 0; axis < 2; axis++) {
    uint32_t flag = axis == 0 ? TD_MOUSEEVENTF_WHEEL : TD_MOUSEEVENTF_HWHEEL;
    if (!(flags & flag)) continue;
    // One click per 120 units; the rest waits for the next event.
    double& rest = in.wheelRemainder[axis];
    rest += data;
    int clicks = static_cast<int>(rest / 120);
    rest -= clicks * 120.0;
    unsigned b = axis == 0 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
    for (int i = 0; i < std::abs(clicks); i++) {
      button(b, true);
      button(b, false);
    }
  }
  XSync(d, False);
  return 1;
}

int32_t td_key(uint16_t vk, uint16_t scan, uint32_t flags) {
  td::SetLastError(0);
  if (td::refused()) return 0;
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) {
    td::SetLastError(TD_ERROR_GEN_FAILURE);
    return 0;
  }
  bool up = flags & TD_KEYEVENTF_KEYUP;
  if (flags & TD_KEYEVENTF_UNICODE) {
    // A character is typed whole on its press; a surrogate pair is joined.
    if (up) return 1;
    uint32_t cp = scan;
    if (scan >= 0xD800 && scan <= 0xDBFF) {
      in.highSurrogate = scan;
      return 1;
    }
    if (scan >= 0xDC00 && scan <= 0xDFFF) {
      if (!in.highSurrogate) return 1;
      cp = 0x10000 + ((in.highSurrogate - 0xD800) << 10) + (scan - 0xDC00);
    }
    in.highSurrogate = 0;
    if (!td::typeCodePoint(in, d, cp)) {
      td::SetLastError(TD_ERROR_GEN_FAILURE);
      return 0;
    }
    return 1;
  }
  int code = 0;
  if (vk == TD_VK_PAUSE) {
    code = 119;
  } else if (vk == TD_VK_NUMLOCK) {
    code = 69;
  } else if (vk == 0) {
    uint16_t full = (flags & TD_KEYEVENTF_EXTENDEDKEY) ? (0xE000 | (scan & 0xFF)) : scan;
    code = td::evdevCode(full);
  }
  if (code == 0) return 1;  // a key this keyboard doesn't have
  XTestFakeKeyEvent(d, code + 8, !up, CurrentTime);
  XSync(d, False);
  return 1;
}

int32_t td_num_lock(void) {
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  unsigned state = 0;
  if (!d || XkbGetIndicatorState(d, XkbUseCoreKbd, &state) != Success) return 0;
  // NumLock is the second indicator of the standard keymaps.
  Atom numLock = XInternAtom(d, "Num Lock", False);
  int index = -1;
  Bool on = False;
  if (numLock && XkbGetNamedIndicator(d, numLock, &index, &on, nullptr, nullptr)) return on ? 1 : 0;
  return (state & 2) ? 1 : 0;
}

int32_t td_pointer(int32_t* x, int32_t* y) {
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) return 0;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  *x = rx;
  *y = ry;
  return 1;
}

int32_t td_set_cursor_pos(int32_t x, int32_t y) {
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) return 0;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  return 1;
}

int32_t td_cursor_current(uintptr_t* handle) {
  if (td::State().CursorHidden()) {  // XFixes can't tell a hidden cursor
    *handle = 0;
    return 1;
  }
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) return 0;
  XFixesCursorImage* img = XFixesGetCursorImage(d);
  if (!img) return 0;
  td::CursorImage& c = in.cursor;
  if (img->cursor_serial != c.serial) {
    c.serial = img->cursor_serial;
    c.width = img->width;
    c.height = img->height;
    c.hotX = img->xhot;
    c.hotY = img->yhot;
    c.argb.resize(static_cast<size_t>(img->width) * img->height);
    for (size_t i = 0; i < c.argb.size(); i++) c.argb[i] = static_cast<uint32_t>(img->pixels[i]);
  }
  XFree(img);
  // The serial stands for the handle; 0 would read as a hidden cursor.
  *handle = c.serial ? c.serial : 1;
  return 1;
}

int32_t td_cursor_bits(uintptr_t handle, int32_t* width, int32_t* height, int32_t* hot_x,
                       int32_t* hot_y, uint32_t** colour, uint32_t** mask) {
  *colour = nullptr;
  *mask = nullptr;
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  const td::CursorImage& c = in.cursor;
  uintptr_t cached = c.serial ? c.serial : 1;
  if (handle != cached || c.argb.empty() || c.width <= 0 || c.height <= 0) return 0;
  size_t n = c.argb.size();
  *colour = static_cast<uint32_t*>(std::malloc(n * 4));
  *mask = static_cast<uint32_t*>(std::calloc(n, 4));
  if (!*colour || !*mask) {
    std::free(*colour);
    std::free(*mask);
    *colour = *mask = nullptr;
    return 0;
  }
  std::memcpy(*colour, c.argb.data(), n * 4);
  *width = c.width;
  *height = c.height;
  *hot_x = c.hotX;
  *hot_y = c.hotY;
  return 1;
}

int32_t td_wake(void) {
  td::Input& in = input();
  std::lock_guard lock(in.mu);
  Display* d = in.get();
  if (!d) return 0;
  XResetScreenSaver(d);
  XForceScreenSaver(d, ScreenSaverReset);
  XTestFakeRelativeMotionEvent(d, 0, 0, CurrentTime);
  XSync(d, False);
  return 1;
}

}  // extern "C"
