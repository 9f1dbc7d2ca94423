// Milliseconds per 1920x1080 desktop frame: our BGRA to I420 conversion on
// one thread, libyuv's ARGBToI420 on one thread, and our four-band
// conversion as the VP9/VP8 encoder runs it.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "bench/desktop_frames.h"
#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Fixture {
  std::vector<uint8_t> src = DesktopFrame(kW, kH, 7);
  std::vector<uint8_t> dst = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2);
  encode::Planes planes = encode::I420Planes(dst.data(), kW, kH);
};

void BM_OursOneThread(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    encode::ConvertRows(f.src.data(), kW * 4, kW, 0, kH, f.planes);
    benchmark::DoNotOptimize(f.dst.data());
  }
}

void BM_ReferenceOneThread(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    encode::ConvertRowsReference(f.src.data(), kW * 4, kW, 0, kH, f.planes);
    benchmark::DoNotOptimize(f.dst.data());
  }
}

void BM_LibyuvOneThread(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // libyuv's "ARGB" is B, G, R, A in memory, as our frames are.
    libyuv::ARGBToI420(f.src.data(), kW * 4, f.planes.y, kW, f.planes.u, kW / 2, f.planes.v,
                       kW / 2, kW, kH);
    benchmark::DoNotOptimize(f.dst.data());
  }
}

void BM_OursFourBands(benchmark::State& state) {
  Fixture f;
  vpx_image_t img{};
  img.d_w = kW;
  img.d_h = kH;
  img.planes[VPX_PLANE_Y] = f.planes.y;
  img.planes[VPX_PLANE_U] = f.planes.u;
  img.planes[VPX_PLANE_V] = f.planes.v;
  img.stride[VPX_PLANE_Y] = kW;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = kW / 2;
  for (auto _ : state) {
    vpxw_convert(&img, 4, f.src.data(), kW * 4, nullptr);
    benchmark::DoNotOptimize(f.dst.data());
  }
}

BENCHMARK(BM_OursOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFourBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
