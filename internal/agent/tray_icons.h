// The four pictures of the icon by the clock, one per headline tone, drawn
// at start as an anti-aliased arch on a transparent 44x44 square.
//
//   std::map<std::string, std::string> icons = agent::toneIcons(agent::icon);
//   icons.at("busy")   // ICO bytes wrapping a PNG
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace agent {

constexpr int kTrayIconSize = 44;

// Tone name ("ready", "busy", "muted", "warn") to the wrapped picture.
std::map<std::string, std::string> toneIcons(const std::function<std::string(const std::string&)>& wrap);

// The PNG bytes of one picture; an empty string only if the encoder fails.
std::string trayIcon(bool badge, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

// Distance in design units (18 across the picture) from (u, v) to the arch's
// centre line.
double archDistance(double u, double v);

// The ICO file holding one 44x44 32-bit image: the 22-byte header, then `png`.
std::string icon(const std::string& png);

}  // namespace agent
