/*
 * Splits the conversion of a BGRA picture into bands of rows that can run in parallel.
 * vpxw_convert lays out the bands and gives them to the pool's workers, or runs them itself
 * without a pool; each band writes only its own rows of the shared planes, so the bands need no
 * lock.
 */
#include <algorithm>
#include <new>

#include "internal/base/part_workers.h"
#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

// Band threads made once per encoder: starting threads for every frame cost
// more than a band's conversion of a small change.
struct vpxw_pool {
  explicit vpxw_pool(int32_t n, vpxw_thread_start start) : workers(n, start) {}
  base::PartWorkers workers;
};

extern "C" {

void* vpxw_convert_band(void* arg) {
  const vpxw_band* b = static_cast<const vpxw_band*>(arg);
  encode::Planes p;
  p.y = b->img->planes[VPX_PLANE_Y];
  p.yStride = b->img->stride[VPX_PLANE_Y];
  p.u = b->img->planes[VPX_PLANE_U];
  p.v = b->img->planes[VPX_PLANE_V];
  p.uvStride = b->img->stride[VPX_PLANE_U];
  encode::ConvertRows(b->src, b->stride, b->width, b->first, b->end, p);
  return nullptr;
}

// Small pictures leave late bands empty: 16 rows in 16 bands gives 2 rows each, so bands 8 to 15
// start at row 16.
int32_t vpxw_band_start(int32_t height, int32_t k, int32_t m) {
  int32_t b = height / k;
  b += b & 1;  // bands start on even rows so chroma rows never straddle two
  return std::min(m * b, height);
}

vpxw_pool* vpxw_pool_new(int32_t n, vpxw_thread_start start) {
  if (n <= 1) return nullptr;
  return new (std::nothrow) vpxw_pool(std::min<int32_t>(n, 16), start);
}

void vpxw_pool_free(vpxw_pool* p) { delete p; }

void vpxw_convert(const vpx_image_t* img, int32_t n, const uint8_t* src, int32_t stride,
                  vpxw_pool* pool) {
  const int32_t width = int32_t(img->d_w), height = int32_t(img->d_h);
  if (n <= 1) {
    vpxw_band all{src, stride, width, 0, height, img};
    vpxw_convert_band(&all);
    return;
  }
  const int32_t k = std::min<int32_t>(n, 16);
  vpxw_band bands[16];
  for (int32_t m = 0; m < k; ++m) {
    // The last band takes the remainder: 1080 rows in 7 bands are 154 each, which would stop at
    // 1078.
    const int32_t end = m == k - 1 ? height : vpxw_band_start(height, k, m + 1);
    bands[m] = {src, stride, width, vpxw_band_start(height, k, m), end, img};
  }
  auto band = [&](int m) {
    if (bands[m].first < bands[m].end) vpxw_convert_band(&bands[m]);
  };
  if (pool) {
    pool->workers.Run(k, band);
  } else {
    for (int32_t m = 0; m < k; ++m) band(m);
  }
}

}  // extern "C"
