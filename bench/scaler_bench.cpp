// The pipeline's scaler against libyuv's ARGBScale with its box filter, side
// by side on the same desktop pictures: 2:1 (2560x1440 to 1280x720, the exact
// halving), 3:1 (3840x2160 to 1280x720), 1.5:1 (1920x1080 to 1280x720), and
// the box filter's other common sizes (3840x2160 to a 1080p level's
// 1920x1080, 1366x768 to 1280x718). Each run times a batch of ours on one
// worker and a batch of libyuv's on one thread back to back, by that thread's
// CPU time (the order alternating between runs), then ours on the scaler's
// default workers by wall time. The same source scaled again and again stays
// in the processor's cache as far as the bytes a side reads fit there, so
// each side is timed twice: on that warm source, and with the source flushed
// from every cache before each frame, as a picture the capture just wrote is
// when it is larger than the cache (a 3840x2160 one, 33 MB). libyuv's "box"
// filter at an exact odd ratio picks one pixel of each box and reads a third
// of the rows, which a warm source favours; beside them, one plain read of
// every source byte on one core, the floor for any filter that uses every
// pixel. Medians and ranges over the runs; then the change test of a
// 1280x720 picture that did not change.
//
//   scaler_bench [--runs 9] [--frames 20]
#include <immintrin.h>
#include <libyuv/scale_argb.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/desktop_frames.h"
#include "bench/timing.h"
#include "internal/session/frame_scaler.h"
#include "internal/session/picture.h"

namespace {

void line(const char* what, const char* name, const std::vector<double>& v, const char* unit) {
  const Stats s = stats(v);
  printf("%s %s: median %.3f%s (%.3f to %.3f)\n", what, name, s.median, unit, s.low, s.high);
}

struct Size {
  const char* name;
  int W, H, w, h;
};

// Every line of the bytes out of every cache.
void evict(const std::vector<uint8_t>& v) {
  for (size_t i = 0; i < v.size(); i += 64) _mm_clflush(v.data() + i);
  _mm_mfence();
}

// Every byte read once, 32 at a time, summed so the reads stay.
__attribute__((target("avx2"))) uint64_t readAll(const std::vector<uint8_t>& v) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0;
  size_t i = 0;
  for (; i + 64 <= v.size(); i += 64) {
    s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.data() + i)));
    s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.data() + i + 32)));
  }
  s0 = _mm256_add_epi64(s0, s1);
  return uint64_t(_mm256_extract_epi64(s0, 0) + _mm256_extract_epi64(s0, 3));
}

constexpr Size kSizes[] = {
    {"2:1", 2560, 1440, 1280, 720},
    {"3:1", 3840, 2160, 1280, 720},
    {"1.5:1", 1920, 1080, 1280, 720},
    {"3840x2160 to 1920x1080", 3840, 2160, 1920, 1080},
    {"1366x768 to 1280x718", 1366, 768, 1280, 718},
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 9, frames = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--runs")) runs = std::max(3, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--frames")) frames = std::max(1, atoi(argv[i + 1]));
  }
  printf("%d interleaved runs of %d frames each side; default workers: %d\n", runs, frames,
         session::scalerWorkers());
  for (const Size& z : kSizes) {
    const std::vector<uint8_t> src = DesktopFrame(z.W, z.H, 3);
    const encode::Frame frame{src, z.W, z.H, z.W * 4};
    std::vector<uint8_t> out(size_t(z.w) * z.h * 4);
    session::frameScaler one(1), many;
    using Side = std::function<void()>;
    const Side oursOne = [&] { (void)one.scale(frame, z.w, z.h); };
    const Side oursMany = [&] { (void)many.scale(frame, z.w, z.h); };
    const Side yuvOne = [&] {
      libyuv::ARGBScale(src.data(), z.W * 4, z.W, z.H, out.data(), z.w * 4, z.w, z.h,
                        libyuv::kFilterBox);
    };
    auto batch = [&](const Side& side, double (*clock)()) {
      side();  // warm
      const double t0 = clock();
      for (int i = 0; i < frames; ++i) side();
      return (clock() - t0) / frames;
    };
    // Each frame's source flushed first, outside the time.
    auto coldBatch = [&](const Side& side) {
      double sum = 0;
      for (int i = 0; i < frames; ++i) {
        evict(src);
        const double t0 = threadCpuMs();
        side();
        sum += threadCpuMs() - t0;
      }
      return sum / frames;
    };
    volatile uint64_t sink = 0;
    const Side plainRead = [&] { sink = sink + readAll(src); };
    std::vector<double> o1, y1, om, ratio, oc, yc, coldRatio, readWarm, readCold;
    for (int r = 0; r < runs; ++r) {
      double a, b, ac, bc;
      if (r % 2 == 0) {
        a = batch(oursOne, threadCpuMs), b = batch(yuvOne, threadCpuMs);
        ac = coldBatch(oursOne), bc = coldBatch(yuvOne);
      } else {
        b = batch(yuvOne, threadCpuMs), a = batch(oursOne, threadCpuMs);
        bc = coldBatch(yuvOne), ac = coldBatch(oursOne);
      }
      o1.push_back(a), y1.push_back(b), ratio.push_back(a / b);
      oc.push_back(ac), yc.push_back(bc), coldRatio.push_back(ac / bc);
      readWarm.push_back(batch(plainRead, threadCpuMs));
      readCold.push_back(coldBatch(plainRead));
      om.push_back(batch(oursMany, wallMs));
    }
    line("ours one worker", z.name, o1, " ms");
    line("libyuv one thread", z.name, y1, " ms");
    line("ours default workers (wall)", z.name, om, " ms");
    line("ratio one thread", z.name, ratio, "");
    line("ours one worker, source in no cache", z.name, oc, " ms");
    line("libyuv one thread, source in no cache", z.name, yc, " ms");
    line("ratio one thread, source in no cache", z.name, coldRatio, "");
    line("one read of every source byte, warm", z.name, readWarm, " ms");
    line("one read of every source byte, in no cache", z.name, readCold, " ms");
  }

  const std::vector<uint8_t> src = DesktopFrame(1280, 720, 5);
  const encode::Frame frame{src, 1280, 720, 1280 * 4};
  session::screenPicture last;
  last.store(frame);
  std::vector<double> d;
  for (int r = 0; r < runs; ++r) {
    const double t0 = wallMs();
    bool changed = false;
    for (int i = 0; i < frames * 10; ++i) changed |= last.differs(frame, 0, 720);
    d.push_back((wallMs() - t0) / (frames * 10));
    if (changed) printf("change test: an unchanged picture differed\n");
  }
  line("change test", "of an unchanged 1280x720 frame", d, " ms");
  return 0;
}
