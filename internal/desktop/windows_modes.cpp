// Display modes of the main display and the matched size of a session.
#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/desktop/windows_internal.h"

namespace desktop {

// The lowest score wins, and nullopt means no mode passed the filter. For 1000x700, 1024x768
// scores 0 + 9200 + 73142 = 82342 and 1280x720 scores 0 + 30000 + 251428 = 281428, while 800x600
// pays 3000000 for its shortfall alone.
std::optional<physicalMode> selectPhysicalMode(const std::vector<physicalMode>& modes, int w, int h) {
  std::optional<physicalMode> best;
  int64_t bestScore = 0;
  for (const physicalMode& m : modes) {
    if (m.Width < 640 || m.Height < 400 || m.Width % 2 || m.Height % 2 || m.Refresh < 1) continue;
    int64_t W = m.Width, H = m.Height;
    // Distance counts missing pixels too, so one missing pixel costs 10100 and one surplus pixel
    // 100.
    int64_t shortfall = (std::max<int64_t>(w - W, 0) + std::max<int64_t>(h - H, 0)) * 10000;
    int64_t distance = (std::llabs(w - W) + std::llabs(h - H)) * 100;
    // Cross-multiplying compares the shapes in integers; the divisor is at least 1, so a request
    // of zero width or height doesn't divide by zero.
    int64_t aspect = std::llabs(static_cast<int64_t>(h) * W - static_cast<int64_t>(w) * H) * 1000000 /
                     std::max<int64_t>(static_cast<int64_t>(w) * h, 1);
    int64_t score = shortfall + distance + aspect;
    if (!best || score < bestScore || (score == bestScore && m.Refresh > best->Refresh)) {
      best = m;
      bestScore = score;
    }
  }
  return best;
}

std::vector<physicalMode> windows::displayModes() {
  int32_t buf[256 * 3];
  // The cap keeps the loop inside buf if the reported count is larger; a negative count gives an
  // empty list.
  int32_t n = std::min(td_display_modes(buf, 256), 256);
  std::vector<physicalMode> out;
  for (int32_t i = 0; i < n; i++) out.push_back({buf[i * 3], buf[i * 3 + 1], buf[i * 3 + 2]});
  return out;
}

base::Result<physicalMode> windows::currentDisplayMode() {
  physicalMode m;
  uint32_t code = td_current_display_mode(&m.Width, &m.Height, &m.Refresh);
  if (code != 0) return windowsError(code);
  return m;
}

bool windows::hasOtherModes() {
  std::vector<physicalMode> modes = displayModes();
  auto current = currentDisplayMode();
  // With the current mode unreadable, one listed mode is enough to count as another.
  if (!current.ok()) return !modes.empty();
  return std::any_of(modes.begin(), modes.end(), [&](const physicalMode& m) { return m != *current; });
}

base::Error windows::Resize(int width, int height) {
  // modeMu spans the whole change, so Resize and RestoreSize can't interleave; captureMu covers
  // just the switch and the invalidation.
  std::lock_guard mode(modeMu);
  if (!SelectedDisplay().IsMain) {
    return base::Error::New("matched sizing is available only on the main display");
  }
  std::optional<physicalMode> chosen = selectPhysicalMode(displayModes(), width, height);
  if (!chosen) return base::Error::New("this display has no usable advertised modes");
  auto current = currentDisplayMode();
  if (!current.ok()) return base::Errorf("read display mode: %w", current.error());
  if (*current != *chosen) {
    std::lock_guard lock(captureMu);
    uint32_t code = td_resize_display_mode(chosen->Width, chosen->Height, chosen->Refresh);
    // Runs even when the switch failed, so the next console refresh can't reuse the old picture.
    console.invalidate();
    if (code != 0) {
      return base::Errorf("set advertised display mode %dx%d: %w", chosen->Width, chosen->Height,
                          windowsError(code));
    }
  }
  setScreen(chosen->Width, chosen->Height);
  resized = true;
  return base::Error();
}

base::Error windows::RestoreSize() {
  std::lock_guard mode(modeMu);
  if (td_display_resized() == 1) {
    uint32_t code;
    {
      std::lock_guard lock(captureMu);
      code = td_restore_display_mode();
      console.invalidate();
    }
    if (code != 0) return base::Errorf("restore display mode: %w", windowsError(code));
    resized = false;
    // The mode is already restored here, so a failed read still updates the screen size, from the
    // primary display's, before returning the error.
    auto current = currentDisplayMode();
    if (!current.ok()) {
      int32_t w = 0, h = 0;
      td_primary_size(&w, &h);
      setScreen(w, h);
      return base::Errorf("read restored display mode: %w", current.error());
    }
    setScreen(current->Width, current->Height);
    return base::Error();
  }
  resized = false;
  return base::Error();
}

}  // namespace desktop
