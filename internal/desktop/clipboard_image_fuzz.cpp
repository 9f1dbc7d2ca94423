// Clipboard images: the input is read both as a PNG from the browser and as a
// device-independent bitmap from another program's clipboard. What converts
// converts back: a PNG's bitmap is a 32-bit BITMAPV5 of the picture's size
// whose PNG gives the same bitmap again, and a bitmap's PNG decodes to the
// bitmap's size.
#include "internal/base/fuzz_driver.h"
#include "internal/desktop/windows_internal.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void fromPNG(std::span<const uint8_t> png) {
  auto dib = desktop::pngToDIBV5(png);
  if (!dib.ok()) return;
  if (dib->size() < 124) FuzzFail("bitmap shorter than its header");
  uint64_t w = le32(*dib, 4), h = le32(*dib, 8);
  if (w < 1 || h < 1 || w * h > 32000000 || dib->size() != 124 + w * h * 4) FuzzFail("bitmap size wrong");
  auto back = desktop::dibToPNG(*dib);
  if (!back.ok()) FuzzFail("the bitmap of a PNG does not convert back");
  auto again = desktop::pngToDIBV5(*back);
  if (!again.ok()) FuzzFail("the PNG of a bitmap does not decode");
  bool anyAlpha = false;
  for (size_t i = 124 + 3; i < dib->size() && !anyAlpha; i += 4) anyAlpha = (*dib)[i] != 0;
  // A wholly transparent picture comes back opaque, as other programs' are read.
  if (anyAlpha && *again != *dib) FuzzFail("a picture changed in a round trip");
  if (!anyAlpha && again->size() != dib->size()) FuzzFail("a transparent picture changed size in a round trip");
}

void fromDIB(std::span<const uint8_t> dib) {
  auto png = desktop::dibToPNG(dib);
  if (!png.ok()) return;
  auto back = desktop::pngToDIBV5(*png);
  if (!back.ok()) FuzzFail("the PNG of a bitmap does not decode");
  int32_t w = static_cast<int32_t>(dib[4] | (dib[5] << 8) | (dib[6] << 16) | (static_cast<uint32_t>(dib[7]) << 24));
  int32_t h = static_cast<int32_t>(dib[8] | (dib[9] << 8) | (dib[10] << 16) | (static_cast<uint32_t>(dib[11]) << 24));
  uint64_t absH = h < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
  if (le32(*back, 4) != static_cast<uint32_t>(w) || le32(*back, 8) != absH) FuzzFail("a bitmap changed size");
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  fromPNG(in);
  fromDIB(in);
  return 0;
}
