// Milliseconds per picture for the pipeline's scaler: 2560x1440 to 1280x720
// (the exact halving path), 1920x1080 to 1280x720 and 1366x768 to 1280x718
// (the box filter), on one worker and on the scaler's default count; and the
// change test of a 1280x720 picture that did not change.
#include <benchmark/benchmark.h>

#include "bench/desktop_frames.h"
#include "internal/session/frame_scaler.h"
#include "internal/session/picture.h"

namespace {

void BM_Scale(benchmark::State& state) {
  const int W = int(state.range(0)), H = int(state.range(1));
  const int w = int(state.range(2)), h = int(state.range(3));
  const std::vector<uint8_t> src = DesktopFrame(W, H, 3);
  session::frameScaler scaler(int(state.range(4)));
  const encode::Frame frame{src, W, H, W * 4};
  for (auto _ : state) benchmark::DoNotOptimize(scaler.scale(frame, w, h).data());
}

void BM_DiffersUnchanged(benchmark::State& state) {
  const std::vector<uint8_t> src = DesktopFrame(1280, 720, 5);
  const encode::Frame frame{src, 1280, 720, 1280 * 4};
  session::screenPicture last;
  last.store(frame);
  for (auto _ : state) benchmark::DoNotOptimize(last.differs(frame, 0, 720));
}

void scaleArgs(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 0}) {
    b->Args({2560, 1440, 1280, 720, workers});
    b->Args({1920, 1080, 1280, 720, workers});
    b->Args({1366, 768, 1280, 718, workers});
  }
}

}  // namespace

BENCHMARK(BM_Scale)->Apply(scaleArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffersUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
