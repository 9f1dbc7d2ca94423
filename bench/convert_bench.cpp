// Our BGRA to I420 conversion against libyuv's ARGBToI420 on the same
// 1920x1080 desktop frame, side by side: each run times a batch of ours and
// a batch of libyuv's back to back (the order alternating between runs), on
// one thread by that thread's CPU time, and on four bands of persistent
// threads (ours: the encoder's band pool; libyuv: the same bands on threads
// of the same kind) by wall time. Medians and ranges over the runs.
//
//   convert_bench [--runs 15] [--frames 40]
#include <libyuv.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/desktop_frames.h"
#include "bench/timing.h"
#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

namespace {

constexpr int kW = 1920, kH = 1080, kBands = 4;

// Runs one function per band on kBands - 1 persistent threads and the
// caller, the way the encoder's pool does, for libyuv's side.
class BandThreads {
 public:
  BandThreads() {
    for (int i = 1; i < kBands; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~BandThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
  }
  void each(const std::function<void(int)>& fn) {
    {
      std::lock_guard lock(mu_);
      fn_ = &fn;
      pending_ = kBands - 1;
      generation_++;
    }
    work_.notify_all();
    fn(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void run(int band) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const auto* fn = fn_;
      lock.unlock();
      (*fn)(band);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable work_, done_;
  const std::function<void(int)>* fn_ = nullptr;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 15, frames = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--runs")) runs = std::max(5, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--frames")) frames = std::max(1, atoi(argv[i + 1]));
  }
  const std::vector<uint8_t> src = DesktopFrame(kW, kH, 7);
  std::vector<uint8_t> dst(size_t(kW) * kH * 3 / 2);
  const encode::Planes p = encode::I420Planes(dst.data(), kW, kH);
  vpx_image_t img{};
  img.d_w = kW;
  img.d_h = kH;
  img.planes[VPX_PLANE_Y] = p.y;
  img.planes[VPX_PLANE_U] = p.u;
  img.planes[VPX_PLANE_V] = p.v;
  img.stride[VPX_PLANE_Y] = kW;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = kW / 2;

  // libyuv's "ARGB" is B, G, R, A in memory, as our frames are.
  auto yuvRows = [&](int first, int end) {
    libyuv::ARGBToI420(src.data() + size_t(first) * kW * 4, kW * 4, p.y + size_t(first) * kW, kW,
                       p.u + size_t(first / 2) * (kW / 2), kW / 2, p.v + size_t(first / 2) * (kW / 2),
                       kW / 2, kW, end - first);
  };
  vpxw_pool* pool = vpxw_pool_new(kBands, nullptr);
  BandThreads yuvThreads;
  const std::function<void(int)> yuvBand = [&](int m) {
    yuvRows(vpxw_band_start(kH, kBands, m), m == kBands - 1 ? kH : vpxw_band_start(kH, kBands, m + 1));
  };

  using Side = std::function<void()>;
  const Side oursOne = [&] { encode::ConvertRows(src.data(), kW * 4, kW, 0, kH, p); };
  const Side yuvOne = [&] { yuvRows(0, kH); };
  const Side oursBands = [&] { vpxw_convert(&img, kBands, src.data(), kW * 4, pool); };
  const Side yuvBands = [&] { yuvThreads.each(yuvBand); };

  auto batch = [&](const Side& side, double (*clock)()) {
    side();  // warm
    const double t0 = clock();
    for (int i = 0; i < frames; ++i) side();
    return (clock() - t0) / frames;
  };
  std::vector<double> o1, y1, o4, y4, r1, r4;
  for (int r = 0; r < runs; ++r) {
    double a, b, c, d;
    if (r % 2 == 0) {
      a = batch(oursOne, threadCpuMs), b = batch(yuvOne, threadCpuMs);
      c = batch(oursBands, wallMs), d = batch(yuvBands, wallMs);
    } else {
      b = batch(yuvOne, threadCpuMs), a = batch(oursOne, threadCpuMs);
      d = batch(yuvBands, wallMs), c = batch(oursBands, wallMs);
    }
    o1.push_back(a), y1.push_back(b), o4.push_back(c), y4.push_back(d);
    r1.push_back(a / b), r4.push_back(c / d);
  }
  vpxw_pool_free(pool);

  auto line = [](const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    printf("%s: median %.3f ms (%.3f to %.3f)\n", name, s.median, s.low, s.high);
  };
  printf("%dx%d BGRA to I420, %d interleaved runs of %d frames each side\n", kW, kH, runs, frames);
  line("ours one thread", o1);
  line("libyuv one thread", y1);
  line("ours four bands", o4);
  line("libyuv four bands", y4);
  const Stats s1 = stats(r1), s4 = stats(r4);
  printf("ratio one thread: median %.3f (%.3f to %.3f)\n", s1.median, s1.low, s1.high);
  printf("ratio four bands: median %.3f (%.3f to %.3f)\n", s4.median, s4.low, s4.high);
  return 0;
}
