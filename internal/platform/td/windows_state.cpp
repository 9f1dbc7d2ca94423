/*
 * Holds one process-wide set of display, mode, input desktop and flag values that lies over what
 * the backing reports. Setters and the JSON control file write it, and most getters look at that
 * file under mu_ before they answer. Where no displays or mode table have been laid over, the
 * question goes on to the backing instead. Changes that must cost active captures their
 * duplication move a shared generation counter, which readers poll through Generation(). Switches
 * of the backing's own mode also keep a record of the mode to return to, serialised by a second
 * mutex taken before mu_.
 */
#include "internal/platform/td/windows_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/platform/td/backing.h"

namespace td {

WindowsState& State() {
  static WindowsState* state = new WindowsState();  // never destroyed: used by detached C callers
  return *state;
}

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  // Each pass consumes at least one byte, so the loop ends on any input. A byte that begins no
  // complete sequence becomes one U+FFFD and decoding resumes at the next byte. C3 A9 gives (3 <<
  // 6) | 0x29 = U+00E9.
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size() && (s[i + 1] & 0xC0) == 0x80) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      // An overlong pair such as C0 80 consumes only its lead byte. The stray 80 then yields a
      // second U+FFFD, whereas the longer forms below are replaced whole.
      n = cp >= 0x80 ? 2 : 1;
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c >> 4) == 14 && i + 2 < s.size() && (s[i + 1] & 0xC0) == 0x80 &&
               (s[i + 2] & 0xC0) == 0x80) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
      // Surrogates encoded as UTF-8 are refused here, so the output holds surrogates only as the
      // pairs built below.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c >> 3) == 30 && i + 3 < s.size() && (s[i + 1] & 0xC0) == 0x80 &&
               (s[i + 2] & 0xC0) == 0x80 && (s[i + 3] & 0xC0) == 0x80) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

int32_t DisplayID(const std::u16string& device) {
  uint32_t h = 2166136261u;
  for (char16_t unit : device) {
    // Hashes whole 16-bit units, not bytes, and relies on unsigned wraparound. Changing either
    // would change the id of every device.
    h ^= static_cast<uint16_t>(unit);
    h *= 16777619u;
  }
  h &= 0x7FFFFFFF;
  return h == 0 ? 1 : static_cast<int32_t>(h);
}

void WindowsState::Reset() {
  std::lock_guard lock(mu_);
  displays_.clear();
  displaysSet_ = false;
  modes_.clear();
  modesSet_ = false;
  registry_ = current_ = Mode{};
  modeRefusal_ = 0;
  inputDesktop_ = "Default";
  locked_ = inputRefused_ = clipboardBusy_ = cursorHidden_ = false;
  captureFailures_.clear();
  clock_ = nullptr;
  // With no serial remembered, the backing's next one is taken as the starting point and causes no
  // bump of its own.
  backingSerial_.reset();
  // Forgetting the stamp makes the next reading getter apply the control file again if one is
  // named, so its values return after a reset.
  controlStamp_ = -1;
  controlPath_.clear();
  // The counter moves on rather than going back to zero, so a holder of an older value still sees
  // a difference.
  bumpLocked();
}

// Applies the control file if it changed since the last read. Top-level keys that are absent leave
// the present values alone, so a value from a setter lasts until the file next changes and names
// it.
void WindowsState::reloadLocked() {
  const char* path = std::getenv("TAVILO_TD_CONTROL");
  if (!path || !*path) return;
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  // The size is mixed in so that a rewrite within the same timestamp tick still shows when the
  // length differs.
  int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec +
                  static_cast<int64_t>(st.st_size) * 7;
  if (stamp == controlStamp_ && controlPath_ == path) return;
  auto text = base::ReadFile(path);
  if (!text.ok()) return;
  auto parsed = base::ParseJson(*text);
  if (!parsed.ok()) {
    base::Logf("desktop control file %s: %v", path, parsed.error());
    return;  // read again when it changes; a half-written file is retried
  }
  controlStamp_ = stamp;
  controlPath_ = path;
  const base::Json& j = *parsed;
  auto readMode = [](const base::Json& m) {
    Mode out;
    // Fewer than three elements give an all-zero size and refresh; [1280, 720, 60] keeps the
    // default bpp of 32.
    if (m.is_array() && m.size() >= 3) {
      out.width = m[0].is_number_integer() ? m[0].get<int>() : 0;
      out.height = m[1].is_number_integer() ? m[1].get<int>() : 0;
      out.refresh = m[2].is_number_integer() ? m[2].get<int>() : 0;
      if (m.size() >= 4 && m[3].is_number_integer()) out.bpp = m[3].get<int>();
    }
    return out;
  };
  // Kept for the comparison at the end: a rewrite that lists the same displays must not disturb
  // captures.
  std::vector<FakeDisplay> before = displays_;
  if (const base::Json* list = base::GetArray(j, "displays")) {
    displays_.clear();
    for (const base::Json& d : *list) {
      FakeDisplay f;
      f.device = base::GetString(d, "device").value_or(f.device);
      f.name = base::GetString(d, "name").value_or("");
      f.x = static_cast<int>(base::GetInteger(d, "x", -1000000, 1000000).value_or(0));
      f.y = static_cast<int>(base::GetInteger(d, "y", -1000000, 1000000).value_or(0));
      f.width = static_cast<int>(base::GetInteger(d, "width", 0, 100000).value_or(0));
      f.height = static_cast<int>(base::GetInteger(d, "height", 0, 100000).value_or(0));
      f.dpi = static_cast<int>(base::GetInteger(d, "dpi", 1, 10000).value_or(96));
      f.rotation = static_cast<int>(base::GetInteger(d, "rotation", 0, 270).value_or(0));
      if (auto p = base::GetBool(d, "primary")) f.primary = *p;
      displays_.push_back(f);
    }
    // One said primary: the others are not, wherever they are.
    if (std::any_of(displays_.begin(), displays_.end(), [](const FakeDisplay& d) { return d.primary == true; })) {
      // Without this, an unmarked display at (0, 0) would count as primary beside one at (1280, 0)
      // marked true.
      for (FakeDisplay& d : displays_) d.primary = d.primary.value_or(false);
    }
    displaysSet_ = true;
  }
  if (const base::Json* list = base::GetArray(j, "modes")) {
    modes_.clear();
    for (const base::Json& m : *list) {
      if (modes_.size() >= kMaxModes) break;
      modes_.push_back(readMode(m));
    }
    modesSet_ = true;
  }
  if (j.contains("registryMode")) {
    registry_ = readMode(j["registryMode"]);
    // Only an unset current mode follows the registry mode, so rereading the file doesn't by
    // itself undo a switch.
    if (current_ == Mode{}) current_ = registry_;
    modesSet_ = true;
  }
  if (j.contains("currentMode")) {
    current_ = readMode(j["currentMode"]);
    modesSet_ = true;
  }
  if (auto s = base::GetString(j, "inputDesktop"); s && *s != inputDesktop_) {
    inputDesktop_ = *s;
    bumpLocked();
  }
  locked_ = base::GetBool(j, "locked").value_or(locked_);
  inputRefused_ = base::GetBool(j, "inputRefused").value_or(inputRefused_);
  clipboardBusy_ = base::GetBool(j, "clipboardBusy").value_or(clipboardBusy_);
  cursorHidden_ = base::GetBool(j, "cursorHidden").value_or(cursorHidden_);
  if (displays_ != before) bumpLocked();
}

bool IsPrimary(const FakeDisplay& d) { return d.primary.value_or(d.x == 0 && d.y == 0); }

// Ignores bpp, unlike operator==: 1280x720 at 60 matches itself at 16 and 32 bits.
bool SameMode(const Mode& a, const Mode& b) {
  return a.width == b.width && a.height == b.height && a.refresh == b.refresh;
}

namespace {

// The backing's mode to come back to: the saved one while it is still
// listed (a record naming a mode the screen lost is stale), else the current.
Mode registryOf(const BackingModeState& b) {
  if (b.saved && std::any_of(b.modes.begin(), b.modes.end(), [&](const Mode& m) { return SameMode(m, *b.saved); })) {
    return *b.saved;
  }
  return b.current;
}

}  // namespace

// Serials 4, 4, 5 bump once, at the 5; the first one seen is only remembered.
void WindowsState::noteBackingLocked(uint64_t serial) {
  // The backing's displays changed under active captures, as a mode change does.
  if (backingSerial_ && *backingSerial_ != serial) bumpLocked();
  backingSerial_ = serial;
}

std::vector<FakeDisplay> WindowsState::Displays() {
  std::lock_guard lock(mu_);
  reloadLocked();
  // A list that was set wins even when it is empty; the flag decides, not the size.
  if (displaysSet_) return displays_;
  std::vector<FakeDisplay> list;
  uint64_t serial = 0;
  // Runs with mu_ held, so the backing must not call back into a method here that locks it.
  if (!BackingDisplays(list, serial)) return {};
  noteBackingLocked(serial);
  return list;
}

void WindowsState::SetDisplays(std::vector<FakeDisplay> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
  displaysSet_ = true;
  bumpLocked();
}

void WindowsState::SetModes(std::vector<Mode> modes, Mode registry) {
  std::lock_guard lock(mu_);
  modes_ = std::move(modes);
  registry_ = current_ = registry;
  modesSet_ = true;
}

// Releases mu_ before returning because its callers lock it again and the mutex is not recursive.
// Once true, the answer stays true until Reset().
bool WindowsState::ownModes() {
  std::lock_guard lock(mu_);
  reloadLocked();
  return modesSet_;
}

// The backing is asked without mu_ held: its screen may take a while.
std::vector<Mode> WindowsState::Modes() {
  if (ownModes()) {
    std::lock_guard lock(mu_);
    return modes_;
  }
  BackingModeState b;
  return BackingModes(b) ? b.modes : std::vector<Mode>{};
}

Mode WindowsState::CurrentMode() {
  if (ownModes()) {
    std::lock_guard lock(mu_);
    return current_;
  }
  BackingModeState b;
  return BackingModes(b) ? b.current : Mode{};
}

Mode WindowsState::RegistryMode() {
  if (ownModes()) {
    std::lock_guard lock(mu_);
    return registry_;
  }
  BackingModeState b;
  return BackingModes(b) ? registryOf(b) : Mode{};
}

uint32_t WindowsState::SwitchMode(const Mode& mode) {
  {
    // The scope ends the lock before ownModes() takes it. A set refusal comes first for both kinds
    // of mode and leaves everything unchanged.
    std::lock_guard lock(mu_);
    if (modeRefusal_) return modeRefusal_;
  }
  if (!ownModes()) return switchBacking(mode);
  std::lock_guard lock(mu_);
  // registry_ is left as it was, so the mode to come back to stays known.
  current_ = mode;
  uint64_t serial = 0;
  // The backing's displays are copied in so that there is a primary one to resize; Displays()
  // stops asking the backing from here on.
  if (!displaysSet_ && BackingDisplays(displays_, serial)) displaysSet_ = true;  // from now on the state's own
  for (FakeDisplay& d : displays_) {
    if (IsPrimary(d)) {
      d.width = mode.width;
      d.height = mode.height;
    }
  }
  bumpLocked();
  return 0;
}

// The mode to come back to is recorded before the first switch, so that it
// is known even when this process ends in the middle, and forgotten once the
// screen is back in it.
uint32_t WindowsState::switchBacking(const Mode& mode) {
  std::lock_guard order(switchMu_);
  BackingModeState b;
  if (!BackingModes(b)) return kModeRefused;
  Mode registry = registryOf(b);
  bool recorded = b.saved && SameMode(*b.saved, registry);
  // Without a usable record, registry equals b.current. Going from A to B stores A, B to C leaves
  // A stored, and C to A clears it below.
  if (!recorded) BackingKeepMode(b.current);
  uint32_t code = BackingSetMode(mode);
  if (code != 0) {
    // Only a record made by this call is withdrawn; an earlier one still names the mode to return
    // to.
    if (!recorded) BackingKeepMode(std::nullopt);  // nothing changed
    return code;
  }
  if (SameMode(mode, registry)) BackingKeepMode(std::nullopt);
  std::lock_guard lock(mu_);
  bumpLocked();
  return 0;
}

void WindowsState::SetModeRefusal(uint32_t code) {
  std::lock_guard lock(mu_);
  modeRefusal_ = code;
}

std::string WindowsState::InputDesktop() {
  std::lock_guard lock(mu_);
  reloadLocked();
  return inputDesktop_;
}

void WindowsState::SetInputDesktop(std::string name) {
  std::lock_guard lock(mu_);
  // Compared before the move below; setting the same name again costs captures nothing.
  if (name != inputDesktop_) bumpLocked();
  inputDesktop_ = std::move(name);
}

// The getters consult the control file, the setters do not, and neither moves the generation for a
// flag alone.
#define TD_STATE_FLAG(Getter, Setter, field) \
  bool WindowsState::Getter() {              \
    std::lock_guard lock(mu_);               \
    reloadLocked();                          \
    return field;                            \
  }                                          \
  void WindowsState::Setter(bool v) {        \
    std::lock_guard lock(mu_);               \
    field = v;                               \
  }
TD_STATE_FLAG(Locked, SetLocked, locked_)
TD_STATE_FLAG(InputRefused, SetInputRefused, inputRefused_)
TD_STATE_FLAG(ClipboardBusy, SetClipboardBusy, clipboardBusy_)
TD_STATE_FLAG(CursorHidden, SetCursorHidden, cursorHidden_)
#undef TD_STATE_FLAG

void WindowsState::FailCapture(int32_t hresult) {
  std::lock_guard lock(mu_);
  captureFailures_.push_back(hresult);
}

int32_t WindowsState::TakeCaptureFailure() {
  std::lock_guard lock(mu_);
  // Each queued failure is handed out once, oldest first. Zero means an empty queue, so a queued 0
  // can't be told from none.
  if (captureFailures_.empty()) return 0;
  int32_t hr = captureFailures_.front();
  captureFailures_.pop_front();
  return hr;
}

uint64_t WindowsState::Generation() {
  std::lock_guard lock(mu_);
  reloadLocked();
  // Asks for the serial here too, so that a caller polling only the generation notices a changed
  // backing topology without anyone calling Displays().
  if (!displaysSet_) noteBackingLocked(BackingTopologySerial());
  return generation_;
}

base::Clock& WindowsState::Clock() {
  std::lock_guard lock(mu_);
  // The reference outlives the lock and the clock is not owned: whoever set one must keep it alive
  // while callers may still use it.
  return clock_ ? *clock_ : base::RealClock();
}

void WindowsState::SetClock(base::Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

}  // namespace td
