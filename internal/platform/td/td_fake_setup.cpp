// The fake backing's side of the td contract test.
#include <string>

#include "internal/platform/td/fake_td.h"

namespace td {

std::string PrepareScreen(int width, int height) {
  fake::SetScreen(width, height, std::vector<uint8_t>(width * height * 4, 7));
  return "";
}

std::u16string DefaultDevice() { return u"\\\\.\\DISPLAY1"; }

void OfferFrame(int width, int height) {
  fake::PushFrame({.width = width, .height = height, .pixels = std::vector<uint8_t>(width * height * 4, 7)});
}

void ChangeScreen() { fake::SignalChange(); }

}  // namespace td
