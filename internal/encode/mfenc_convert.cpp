// NV12 conversion of the Media Foundation layer.
#include <thread>

#include "internal/encode/mfenc_internal.h"

namespace {

inline uint8_t lumaOf(const uint8_t* p) {
  return uint8_t((66 * p[2] + 129 * p[1] + 25 * p[0] + 4224) >> 8);
}

// Rows [first, end) of the band; rows come in pairs starting at an even row,
// and a last odd row is used twice.
void convertRows(const uint8_t* pix, int32_t stride, int32_t width, int32_t height, uint8_t* nv12,
                 int32_t first, int32_t end) {
  uint8_t* chroma = nv12 + size_t(width) * size_t(height);
  for (int32_t r = first; r < end; r += 2) {
    const uint8_t* a = pix + size_t(r) * size_t(stride);
    const uint8_t* b = r + 1 < end ? a + stride : a;
    uint8_t* ya = nv12 + size_t(r) * size_t(width);
    for (int32_t x = 0; x < width; ++x) ya[x] = lumaOf(a + 4 * x);
    if (r + 1 < end) {
      uint8_t* yb = ya + width;
      for (int32_t x = 0; x < width; ++x) yb[x] = lumaOf(b + 4 * x);
    }
    uint8_t* uv = chroma + size_t(r / 2) * size_t(width);
    for (int32_t x = 0; x < width; x += 2) {
      const uint8_t* p = a + 4 * x;
      const uint8_t* q = b + 4 * x;
      const int B = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
      const int G = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
      const int R = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
      uv[x] = uint8_t((-38 * R - 74 * G + 112 * B + 32896) >> 8);
      uv[x + 1] = uint8_t((112 * R - 94 * G - 18 * B + 32896) >> 8);
    }
  }
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> mfencBands(int32_t width, int32_t height,
                                                    uint32_t processors) {
  if (int64_t(width) * height <= 999'999 || processors <= 1) return {{0, height}};
  const int32_t n = int32_t(std::min<uint32_t>(processors, 4));
  const int32_t h = (height / n + 1) & ~1;
  std::vector<std::pair<int32_t, int32_t>> bands;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t first = std::min(k * h, height);
    const int32_t end = k == n - 1 ? height : std::min((k + 1) * h, height);
    bands.emplace_back(first, end);
  }
  return bands;
}

void mfencConvertNV12(const uint8_t* pix, int32_t stride, int32_t width, int32_t height,
                      uint8_t* nv12) {
  platform::mf::SYSTEM_INFO info;
  platform::mf::GetSystemInfo(&info);
  const auto bands = mfencBands(width, height, info.dwNumberOfProcessors);
  std::vector<std::thread> threads;
  for (size_t k = 1; k < bands.size(); ++k) {
    const auto [first, end] = bands[k];
    try {
      threads.emplace_back(convertRows, pix, stride, width, height, nv12, first, end);
    } catch (const std::system_error&) {
      convertRows(pix, stride, width, height, nv12, first, end);  // no thread: convert here
    }
  }
  convertRows(pix, stride, width, height, nv12, bands[0].first, bands[0].second);
  for (std::thread& t : threads) t.join();
}
