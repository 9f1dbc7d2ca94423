// Clipboard images from the browser: the check that lets a PNG through to
// the desktop. What passes has a header of 1..32,000,000 pixels.
#include "internal/base/fuzz_driver.h"
#include "internal/session/clipboard.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png(reinterpret_cast<const char*>(data), size);
  if (!session::ValidatePNG(png).ok()) return 0;
  // Signature, IHDR length and type, then width and height, big-endian.
  if (size < 24) FuzzFail("a PNG shorter than its header passed");
  auto be32 = [&](size_t at) {
    return uint64_t(data[at]) << 24 | uint64_t(data[at + 1]) << 16 | uint64_t(data[at + 2]) << 8 | data[at + 3];
  };
  uint64_t w = be32(16), h = be32(20);
  if (w < 1 || h < 1 || w * h > session::kClipboardImagePixels) FuzzFail("a PNG of a refused size passed");
  return 0;
}
