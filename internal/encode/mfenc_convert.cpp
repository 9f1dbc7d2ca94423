// NV12 conversion of the Media Foundation layer.
#include "internal/encode/convert.h"
#include "internal/encode/mfenc_internal.h"

#include <atomic>
#include <new>

using namespace platform::mf;

namespace {

struct band {
  const uint8_t* pix;
  int32_t stride, width;
  encode::Planes out;
  int32_t first, end;
};

// One band, by the conversion every encoder uses (vectorised, equal to the
// scalar rule).
DWORD convertBand(void* arg) {
  const band& b = *static_cast<const band*>(arg);
  encode::ConvertRows(b.pix, b.stride, b.width, b.first, b.end, b.out);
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

struct mfencBandThreads {
  struct worker {
    mfencBandThreads* owner = nullptr;
    HANDLE thread = nullptr;
    HANDLE go = nullptr;  // auto-reset: a band is handed out, or stop
    band job{};           // written before `go`, read by the thread after it
  };
  std::vector<std::pair<int32_t, int32_t>> bands;
  worker workers[kMaxBands - 1];
  // The bands handed to threads and not converted yet; the thread that
  // converts the last sets `done`, so that the caller wakes once a frame.
  std::atomic<int> pending{0};
  HANDLE done = nullptr;  // auto-reset
  bool stop = false;      // written before every `go` at the end
};

namespace {

DWORD bandLoop(void* arg) {
  auto& w = *static_cast<mfencBandThreads::worker*>(arg);
  for (;;) {
    WaitForSingleObject(w.go, INFINITE);
    if (w.owner->stop) return 0;
    convertBand(&w.job);
    if (w.owner->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) SetEvent(w.owner->done);
  }
}

}  // namespace

mfencBandThreads* mfencBandThreadsNew(int32_t width, int32_t height) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  auto bands = mfencBands(width, height, info.dwNumberOfProcessors);
  if (bands.size() <= 1) return nullptr;
  auto* t = new (std::nothrow) mfencBandThreads();
  if (!t) return nullptr;
  t->bands = std::move(bands);
  t->done = CreateEventA(nullptr, 0, 0, nullptr);
  for (size_t k = 1; k < t->bands.size() && t->done; ++k) {
    auto& w = t->workers[k - 1];
    w.owner = t;
    w.go = CreateEventA(nullptr, 0, 0, nullptr);
    if (w.go) w.thread = CreateThread(nullptr, 0, bandLoop, &w, 0, nullptr);
  }
  return t;
}

void mfencBandThreadsFree(mfencBandThreads* t) {
  if (!t) return;
  t->stop = true;
  for (auto& w : t->workers) {
    if (w.thread) {
      SetEvent(w.go);
      WaitForSingleObject(w.thread, INFINITE);
      CloseHandle(w.thread);
    }
    if (w.go) CloseHandle(w.go);
  }
  if (t->done) CloseHandle(t->done);
  delete t;
}

void mfencConvertNV12(const uint8_t* pix, int32_t stride, int32_t width, int32_t height,
                      uint8_t* nv12, mfencBandThreads* threads) {
  mfencConvert(pix, stride, width, height, encode::NV12Planes(nv12, width, height), threads);
}

void mfencConvert(const uint8_t* pix, int32_t stride, int32_t width, int32_t height,
                  const encode::Planes& out, mfencBandThreads* threads) {
  if (!threads) {
    band all{pix, stride, width, out, 0, height};
    convertBand(&all);
    return;
  }
  const auto& bands = threads->bands;
  int handed = 0;
  for (size_t k = 1; k < bands.size(); ++k) handed += threads->workers[k - 1].thread ? 1 : 0;
  threads->pending.store(handed, std::memory_order_relaxed);
  for (size_t k = 1; k < bands.size(); ++k) {
    auto& w = threads->workers[k - 1];
    w.job = {pix, stride, width, out, bands[k].first, bands[k].second};
    if (w.thread) {
      SetEvent(w.go);
    } else {
      convertBand(&w.job);  // no thread: converted here, at once
    }
  }
  band first{pix, stride, width, out, bands[0].first, bands[0].second};
  convertBand(&first);
  if (handed > 0) WaitForSingleObject(threads->done, INFINITE);
}
