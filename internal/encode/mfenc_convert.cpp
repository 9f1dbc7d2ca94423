// NV12 conversion of the Media Foundation layer.
#include "internal/encode/convert.h"
#include "internal/encode/mfenc_internal.h"

using namespace platform::mf;

namespace {

struct band {
  const uint8_t* pix;
  int32_t stride, width, height;
  uint8_t* nv12;
  int32_t first, end;
};

// One band, by the conversion every encoder uses (vectorised, equal to the
// scalar rule).
DWORD convertBand(void* arg) {
  const band& b = *static_cast<const band*>(arg);
  encode::ConvertRows(b.pix, b.stride, b.width, b.first, b.end,
                      encode::NV12Planes(b.nv12, b.width, b.height));
  return 0;
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> mfencBands(int32_t width, int32_t height,
                                                    uint32_t processors) {
  if (int64_t(width) * height <= 999'999 || processors <= 1) return {{0, height}};
  const int32_t n = int32_t(std::min<uint32_t>(processors, kMaxBands));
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
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const auto bands = mfencBands(width, height, info.dwNumberOfProcessors);
  band jobs[kMaxBands];
  HANDLE threads[kMaxBands] = {};
  for (size_t k = 0; k < bands.size(); ++k) {
    jobs[k] = {pix, stride, width, height, nv12, bands[k].first, bands[k].second};
  }
  for (size_t k = 1; k < bands.size(); ++k) {
    threads[k] = CreateThread(nullptr, 0, convertBand, &jobs[k], 0, nullptr);
    if (!threads[k]) convertBand(&jobs[k]);  // no thread: converted here, at once
  }
  convertBand(&jobs[0]);
  for (size_t k = 1; k < bands.size(); ++k) {
    if (!threads[k]) continue;
    WaitForSingleObject(threads[k], INFINITE);
    CloseHandle(threads[k]);
  }
}
