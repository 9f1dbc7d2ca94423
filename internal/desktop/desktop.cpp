/*
 * Holds the parts of the desktop contract that need no system calls: shared error values and small
 * functions that work only on the displays or cursor given.
 */
#include "internal/desktop/desktop.h"

#include <algorithm>

#include "internal/base/json.h"

namespace desktop {

const base::Error ErrSwitchingDesktops = base::Error::New("the computer is switching desktops");
const base::Error ErrClipboardFormatUnavailable = base::Error::New("clipboard format is unavailable");
const base::Error errInputRefused = base::Error::New(
    "this computer refused the input (a secure desktop or an administrator window is in front)");

nlohmann::ordered_json Display::JSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["width"] = Width;
  j["height"] = Height;
  j["scale"] = std::max(Scale, 1);
  j["isMain"] = IsMain;
  j["rotation"] = Rotation;
  j["virtual"] = Virtual;
  j["bounds"] = base::Json{{"x", X}, {"y", Y}, {"width", Width}, {"height", Height}};
  return j;
}

// Two passes, so a marked display late in the list beats an unmarked one before it. The mark set
// in the second pass goes on a copy, and the list stays as it was.
Display mainDisplay(const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.IsMain) return d;
  }
  for (const Display& d : displays) {
    if (d.ID != 0) {
      Display main = d;
      main.IsMain = true;
      return main;
    }
  }
  // Reached only when every ID is 0; the first display is returned without being marked main.
  return displays.empty() ? Display{} : displays.front();
}

bool Cursor::Valid(int scale) const {
  const int64_t limit = 128 * static_cast<int64_t>(std::max(scale, 1));
  // Must precede the casts below, where a negative side would turn into a huge size. At scale 2
  // each side may reach 256.
  if (Width <= 0 || Height <= 0 || Width > limit || Height > limit) return false;
  return Pixels.size() >= static_cast<size_t>(Width) * static_cast<size_t>(Height);
}

}  // namespace desktop
