#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

namespace {

int defaultStart(pthread_t* thread, void* (*run)(void*), void* arg) {
  return pthread_create(thread, nullptr, run, arg);
}

}  // namespace

// Band threads made once per encoder: starting threads for every frame cost
// more than a band's conversion of a small change.
struct vpxw_pool {
  struct worker {
    vpxw_pool* pool = nullptr;
    int32_t index = 0;
    pthread_t thread{};
    bool started = false;
    const vpxw_band* band = nullptr;  // guarded by mu; set for the current frame
  };

  std::mutex mu;
  std::condition_variable work;  // a frame's bands are handed out, or stop
  std::condition_variable done;  // a band finished
  uint64_t generation = 0;       // guarded by mu: frames handed out so far
  int32_t pending = 0;           // guarded by mu: bands of this frame not done
  bool stop = false;             // guarded by mu
  int32_t count = 0;             // workers tried (bands 1 .. count)
  worker workers[15];
};

namespace {

void* poolRun(void* arg) {
  auto* w = static_cast<vpxw_pool::worker*>(arg);
  vpxw_pool& p = *w->pool;
  uint64_t seen = 0;
  std::unique_lock lock(p.mu);
  for (;;) {
    p.work.wait(lock, [&] { return p.stop || p.generation != seen; });
    if (p.stop) return nullptr;
    seen = p.generation;
    const vpxw_band* band = w->band;
    w->band = nullptr;
    if (!band) continue;
    lock.unlock();
    vpxw_convert_band(const_cast<vpxw_band*>(band));
    lock.lock();
    if (--p.pending == 0) p.done.notify_one();
  }
}

}  // namespace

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

int32_t vpxw_band_start(int32_t height, int32_t k, int32_t m) {
  int32_t b = height / k;
  b += b & 1;  // bands start on even rows so chroma rows never straddle two
  return std::min(m * b, height);
}

vpxw_pool* vpxw_pool_new(int32_t n, vpxw_thread_start start) {
  if (n <= 1) return nullptr;
  if (!start) start = defaultStart;
  auto* p = new (std::nothrow) vpxw_pool();
  if (!p) return nullptr;
  p->count = std::min<int32_t>(n, 16) - 1;
  for (int32_t i = 0; i < p->count; ++i) {
    vpxw_pool::worker& w = p->workers[i];
    w.pool = p;
    w.index = i;
    w.started = start(&w.thread, poolRun, &w) == 0;
  }
  return p;
}

void vpxw_pool_free(vpxw_pool* p) {
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    p->stop = true;
  }
  p->work.notify_all();
  for (int32_t i = 0; i < p->count; ++i) {
    if (p->workers[i].started) pthread_join(p->workers[i].thread, nullptr);
  }
  delete p;
}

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
  bool handed[16] = {};
  for (int32_t m = 0; m < k; ++m) {
    const int32_t end = m == k - 1 ? height : vpxw_band_start(height, k, m + 1);
    bands[m] = {src, stride, width, vpxw_band_start(height, k, m), end, img};
  }
  if (pool) {
    std::lock_guard lock(pool->mu);
    for (int32_t m = 1; m < k && m <= pool->count; ++m) {
      vpxw_pool::worker& w = pool->workers[m - 1];
      if (!w.started || bands[m].first >= bands[m].end) continue;
      w.band = &bands[m];
      handed[m] = true;
      pool->pending++;
    }
    pool->generation++;
  }
  if (pool) pool->work.notify_all();
  for (int32_t m = 1; m < k; ++m) {
    if (!handed[m] && bands[m].first < bands[m].end) vpxw_convert_band(&bands[m]);
  }
  vpxw_convert_band(&bands[0]);
  if (pool) {
    std::unique_lock lock(pool->mu);
    pool->done.wait(lock, [&] { return pool->pending == 0; });
  }
}

}  // extern "C"
