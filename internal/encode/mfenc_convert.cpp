// NV12 conversion of the Media Foundation layer.
#include <thread>

#include "internal/encode/convert.h"
#include "internal/encode/mfenc_internal.h"

namespace {

// One band, by the conversion every encoder uses (vectorised, equal to the
// scalar rule).
void convertRows(const uint8_t* pix, int32_t stride, int32_t width, int32_t height, uint8_t* nv12,
                 int32_t first, int32_t end) {
  encode::ConvertRows(pix, stride, width, first, end, encode::NV12Planes(nv12, width, height));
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
