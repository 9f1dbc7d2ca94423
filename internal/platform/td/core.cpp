// The part of the td_ layer that both backings share: the capture state
// machine over a frame source (gate, staging, cached picture, damage,
// rotation), the displays and modes of the Windows state, the input-desktop
// attachment and the session lock.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/td.h"

struct td_capture {
  std::unique_ptr<td::FrameSource> source;
  int rotation = 1;
  bool pending = false;  // `staged` holds a picture not yet saved as the cache
  bool fresh = false;    // the source was made and nothing staged since
  td::SourceFrame staged;
  std::vector<uint8_t> cached;
  int32_t cachedWidth = 0, cachedHeight = 0;
  uint64_t retryAfter = 0;  // ms of the state's clock; 0 = no gate
  int32_t outputId = 0;
  uint64_t generation = 0;  // of the Windows state when the source was made
};

namespace td {
namespace {

thread_local uint32_t lastError = 0;
thread_local std::string threadDesktop;  // "" = never attached: the start desktop
thread_local bool threadAttached = false;
std::atomic<int> openDesktopHandles{0};
std::atomic<bool> dpiAware{false};

uint64_t ticks() {
  auto since = State().Clock().Now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool upright(int rotation) { return rotation != 2 && rotation != 4; }

void release(td_capture* c) {
  if (c->pending) {
    const SourceFrame& s = c->staged;
    int32_t w = upright(c->rotation) ? s.width : s.height;
    int32_t h = upright(c->rotation) ? s.height : s.width;
    if (w != c->cachedWidth || h != c->cachedHeight || c->cached.empty()) {
      c->cached.assign(static_cast<size_t>(w) * h * 4, 0);
      c->cachedWidth = w;
      c->cachedHeight = h;
    }
    if (s.pixels && w > 0 && h > 0) {
      RotateCopy(s.pixels, s.pitch, s.width, s.height, c->rotation, c->cached.data());
    } else {
      c->cached.clear();
      c->cachedWidth = c->cachedHeight = 0;
    }
    c->pending = false;
  }
  c->staged = SourceFrame{};
  c->source.reset();
}

double area(const Rect& r) {
  return static_cast<double>(r.right - r.left) * static_cast<double>(r.bottom - r.top);
}

FakeDisplay primaryOf(const std::vector<FakeDisplay>& displays) {
  for (const FakeDisplay& d : displays) {
    if (IsPrimary(d)) return d;
  }
  return displays.empty() ? FakeDisplay{} : displays.front();
}

void copyName(const std::u16string& name, uint16_t* buf, int32_t capacity) {
  if (!buf || capacity <= 0) return;
  size_t n = std::min<size_t>(name.size(), static_cast<size_t>(capacity - 1));
  for (size_t i = 0; i < n; i++) buf[i] = name[i];
  buf[n] = 0;
}

}  // namespace

void SetLastError(uint32_t code) { lastError = code; }

void RotateCopy(const uint8_t* src, int pitch, int W, int H, int rotation, uint8_t* dst) {
  auto px = [&](int row, int col) { return src + static_cast<size_t>(row) * pitch + col * 4; };
  switch (rotation) {
    case 3:  // 180
      for (int r = 0; r < H; r++) {
        uint8_t* out = dst + static_cast<size_t>(r) * W * 4;
        for (int c = 0; c < W; c++) std::memcpy(out + c * 4, px(H - 1 - r, W - 1 - c), 4);
      }
      break;
    case 2:  // 90: H wide, W tall
      for (int r = 0; r < W; r++) {
        uint8_t* out = dst + static_cast<size_t>(r) * H * 4;
        for (int c = 0; c < H; c++) std::memcpy(out + c * 4, px(H - 1 - c, r), 4);
      }
      break;
    case 4:  // 270
      for (int r = 0; r < W; r++) {
        uint8_t* out = dst + static_cast<size_t>(r) * H * 4;
        for (int c = 0; c < H; c++) std::memcpy(out + c * 4, px(c, W - 1 - r), 4);
      }
      break;
    default:
      if (pitch == W * 4) {
        std::memcpy(dst, src, static_cast<size_t>(W) * H * 4);
      } else {
        for (int r = 0; r < H; r++) std::memcpy(dst + static_cast<size_t>(r) * W * 4, px(r, 0), W * 4);
      }
  }
}

}  // namespace td

using td::State;

extern "C" {

void td_free(void* p) { std::free(p); }

td_capture* td_capture_new(void) { return new (std::nothrow) td_capture(); }

void td_capture_free(td_capture* c) {
  if (!c) return;
  c->pending = false;  // the staged image is not saved
  td::release(c);
  delete c;
}

void td_capture_select(td_capture* c, int32_t id) {
  if (!c || id == c->outputId) return;
  c->outputId = id;
  // The staged picture of the old output becomes the cached one, so the
  // caller keeps showing it until the new output delivers.
  td::release(c);
  c->retryAfter = 0;
}

int32_t td_capture_next(td_capture* c, uint32_t timeout_ms, double* damage) {
  if (damage) *damage = 0;
  if (!c) return TD_E_ACCESSDENIED;
  if (!c->source) {
    uint64_t now = td::ticks();
    if (now < c->retryAfter) return TD_DXGI_ERROR_ACCESS_LOST;
    std::string input = State().InputDesktop();
    std::string mine = td::threadDesktop.empty() ? "Default" : td::threadDesktop;
    if (strcasecmp(input.c_str(), mine.c_str()) != 0) {
      c->retryAfter = now + 250;
      return TD_E_ACCESSDENIED;
    }
    std::vector<td::FakeDisplay> displays = State().Displays();
    auto it = std::find_if(displays.begin(), displays.end(), [&](const td::FakeDisplay& d) {
      return td::DisplayID(td::Utf16(d.device)) == c->outputId;
    });
    if (it == displays.end()) {
      c->retryAfter = td::ticks() + 250;
      return TD_DXGI_ERROR_NOT_FOUND;
    }
    int32_t hr = TD_ERROR_GEN_FAILURE;
    c->generation = State().Generation();
    c->source = td::OpenFrameSource(*it, &hr);
    if (!c->source) {
      c->retryAfter = td::ticks() + 250;
      return hr;
    }
    c->rotation = c->source->Rotation();
    c->fresh = true;
  }

  td::SourceFrame frame;
  int32_t hr = State().TakeCaptureFailure();
  if (hr == 0 && State().Generation() != c->generation) hr = TD_DXGI_ERROR_ACCESS_LOST;
  if (hr == 0) {
    int32_t r = c->source->Acquire(timeout_ms, frame);
    if (r == 0) return 0;
    if (r < 0) hr = r;
  }
  if (hr != 0) {
    td::release(c);
    c->retryAfter = 0;
    return hr;
  }
  if (!frame.newImage && !c->fresh) return 0;
  if (!frame.pixels || frame.width <= 0 || frame.height <= 0) {
    td::release(c);
    return TD_ERROR_GEN_FAILURE;
  }

  double d;
  if (c->fresh) {
    d = 1.0;
  } else if (!frame.metadata) {
    d = 0.0;
  } else {
    double sum = 0;
    for (const td::Rect& r : frame.moves) sum += td::area(r);
    for (const td::Rect& r : frame.dirty) sum += td::area(r);
    d = std::min(1.0, sum / (static_cast<double>(frame.width) * frame.height));
  }
  if (damage) *damage = d;
  c->staged = std::move(frame);
  c->pending = true;
  c->fresh = false;
  return 1;
}

int32_t td_capture_size(td_capture* c, int32_t* width, int32_t* height) {
  int32_t w = 0, h = 0;
  bool have = false;
  if (c && c->pending) {
    w = td::upright(c->rotation) ? c->staged.width : c->staged.height;
    h = td::upright(c->rotation) ? c->staged.height : c->staged.width;
    have = true;
  } else if (c && !c->cached.empty()) {
    w = c->cachedWidth;
    h = c->cachedHeight;
    have = true;
  }
  if (width) *width = w;
  if (height) *height = h;
  return have && w > 0 && h > 0 ? 1 : 0;
}

int32_t td_capture_read(td_capture* c, uint8_t* dst) {
  if (!c || !dst) return 0;
  if (c->pending) {
    const td::SourceFrame& s = c->staged;
    td::RotateCopy(s.pixels, s.pitch, s.width, s.height, c->rotation, dst);
    return 1;
  }
  if (c->cached.empty()) return 0;
  std::memcpy(dst, c->cached.data(), c->cached.size());
  return 1;
}

int32_t td_capture_view(td_capture* c, const uint8_t** pixels, int32_t* pitch) {
  if (!c || !pixels || !pitch) return 0;
  if (c->pending) {
    const td::SourceFrame& s = c->staged;
    if (c->rotation == 2 || c->rotation == 3 || c->rotation == 4 || !s.pixels) return 0;
    *pixels = s.pixels;
    *pitch = s.pitch;
    return 1;
  }
  if (c->cached.empty()) return 0;
  *pixels = c->cached.data();
  *pitch = c->cachedWidth * 4;
  return 1;
}

int32_t td_displays(td_display_info* out, int32_t capacity) {
  std::vector<td::FakeDisplay> displays = State().Displays();
  int32_t n = 0;
  for (const td::FakeDisplay& d : displays) {
    if (n >= capacity) break;
    td_display_info& info = out[n++];
    std::memset(&info, 0, sizeof info);
    std::u16string device = td::Utf16(d.device);
    info.id = td::DisplayID(device);
    info.x = d.x;
    info.y = d.y;
    info.width = d.width;
    info.height = d.height;
    info.primary = td::IsPrimary(d) ? 1 : 0;
    info.scale = d.dpi > 0 ? (d.dpi + 48) / 96 : 1;
    info.rotation = d.rotation;
    td::copyName(d.name.empty() ? device : td::Utf16(d.name), info.name, 64);
  }
  return n;
}

void td_primary_size(int32_t* width, int32_t* height) {
  td::FakeDisplay p = td::primaryOf(State().Displays());
  if (width) *width = p.width;
  if (height) *height = p.height;
}

uint32_t td_primary_name(uint16_t* buf, int32_t capacity) {
  std::vector<td::FakeDisplay> displays = State().Displays();
  td::copyName(u"", buf, capacity);
  for (const td::FakeDisplay& d : displays) {
    if (td::IsPrimary(d)) {
      td::copyName(td::Utf16(d.name), buf, capacity);
      break;
    }
  }
  return 0;
}

void td_virtual_screen(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  std::vector<td::FakeDisplay> displays = State().Displays();
  int32_t l = 0, t = 0, r = 0, b = 0;
  for (size_t i = 0; i < displays.size(); i++) {
    const td::FakeDisplay& d = displays[i];
    if (i == 0) {
      l = d.x, t = d.y, r = d.x + d.width, b = d.y + d.height;
    } else {
      l = std::min(l, d.x), t = std::min(t, d.y);
      r = std::max(r, d.x + d.width), b = std::max(b, d.y + d.height);
    }
  }
  if (x) *x = l;
  if (y) *y = t;
  if (width) *width = r - l;
  if (height) *height = b - t;
}

int32_t td_display_modes(int32_t* modes, int32_t capacity) {
  int32_t written = 0, distinct = 0;
  std::vector<td::Mode> seen;
  for (const td::Mode& m : State().Modes()) {
    if (m.width < 640 || m.height < 400 || m.bpp < 24) continue;
    bool dup = std::any_of(seen.begin(), seen.end(), [&](const td::Mode& s) { return td::SameMode(s, m); });
    if (dup) continue;
    seen.push_back(m);
    distinct++;
    if (written < capacity && modes) {
      modes[written * 3] = m.width;
      modes[written * 3 + 1] = m.height;
      modes[written * 3 + 2] = m.refresh;
      written++;
    }
  }
  return std::min(distinct, capacity);
}

uint32_t td_current_display_mode(int32_t* width, int32_t* height, int32_t* refresh) {
  td::Mode m = State().CurrentMode();
  if (m.width <= 0 || m.height <= 0) return TD_ERROR_GEN_FAILURE;
  if (width) *width = m.width;
  if (height) *height = m.height;
  if (refresh) *refresh = m.refresh;
  return 0;
}

int32_t td_display_resized(void) {
  td::Mode cur = State().CurrentMode(), reg = State().RegistryMode();
  if (cur.width <= 0 || reg.width <= 0) return 0;
  return td::SameMode(cur, reg) ? 0 : 1;
}

uint32_t td_resize_display_mode(int32_t width, int32_t height, int32_t refresh) {
  const td::Mode* taken = nullptr;
  std::vector<td::Mode> modes = State().Modes();
  for (const td::Mode& m : modes) {
    if (m.bpp < 24 || m.width != width || m.height != height) continue;
    if (refresh > 0) {
      if (m.refresh == refresh) {
        taken = &m;
        break;
      }
    } else {
      taken = &m;
    }
  }
  if (!taken) return TD_ERROR_NOT_SUPPORTED;
  // A mode listed a moment ago may be gone by the switch.
  uint32_t code = State().SwitchMode(*taken);
  return code == 0 || code == TD_ERROR_NOT_SUPPORTED ? code : TD_ERROR_GEN_FAILURE;
}

uint32_t td_restore_display_mode(void) {
  if (td_display_resized() != 1) return 0;
  return State().SwitchMode(State().RegistryMode()) == 0 ? 0 : TD_ERROR_GEN_FAILURE;
}

int32_t td_dpi_aware(void) { return td::dpiAware.exchange(true) ? TD_ERROR_ACCESS_DENIED : 1; }

uint32_t td_last_error(void) { return td::lastError; }

uint32_t td_attach_input_desktop(uint16_t* name, int32_t capacity) {
  std::string input = State().InputDesktop();
  if (td::threadAttached) td::openDesktopHandles--;  // the previous handle is closed
  td::threadAttached = true;
  td::openDesktopHandles++;
  td::threadDesktop = input;
  td::copyName(td::Utf16(input), name, capacity);
  return 0;
}

int32_t td_lock_screen_on_input_desktop(void) { return td::BackingLockScreenOnInputDesktop() ? 1 : 0; }

int32_t td_session_unlocked(uint32_t session) {
  // Only the process's own session is known: WTS_CURRENT_SESSION, or the
  // number the session platform gives a graphical one (the owner helper
  // asks by number).
  constexpr uint32_t kGraphicalSession = 1;
  if (session != 0xFFFFFFFFu && session != kGraphicalSession) return 0;
  return State().Locked() || td::BackingSessionLocked() ? 0 : 1;
}

}  // extern "C"

namespace td {
int OpenDesktopHandles() { return openDesktopHandles.load(); }

void DetachInputDesktop() {
  if (!threadAttached) return;
  threadAttached = false;
  threadDesktop.clear();
  openDesktopHandles--;
}
}  // namespace td
