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
    HANDLE go = nullptr;  // auto-reset: a band is offered, or stop
    band job{};           // written before `offer`, read by whoever claims it
    // The frame whose band is on offer (0: none). The thread or the caller
    // that swaps it to 0 converts the band; the other leaves it.
    std::atomic<uint64_t> offer{0};
  };
  std::vector<std::pair<int32_t, int32_t>> bands;
  worker workers[kMaxBands - 1];
  uint64_t frames = 0;  // the caller's only
  // The bands claimed by threads and not converted yet; the thread that
  // converts the last sets `done`, so that the caller wakes once a frame.
  std::atomic<int> pending{0};
  HANDLE done = nullptr;        // auto-reset
  std::atomic<bool> stop{false};  // set before every `go` at the end
};

namespace {

// Takes the band on offer for `frame`; false when the other side has it.
bool claim(mfencBandThreads::worker& w, uint64_t frame) {
  return frame != 0 && w.offer.compare_exchange_strong(frame, 0, std::memory_order_acquire);
}

DWORD bandLoop(void* arg) {
  auto& w = *static_cast<mfencBandThreads::worker*>(arg);
  for (;;) {
    WaitForSingleObject(w.go, INFINITE);
    if (w.owner->stop.load(std::memory_order_acquire)) return 0;
    // A thread woken after the caller took its band finds nothing on offer
    // (or, woken late, the next frame's band, which is as good).
    if (!claim(w, w.offer.load(std::memory_order_acquire))) continue;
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
  t->stop.store(true, std::memory_order_release);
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
  const encode::Planes out = encode::NV12Planes(nv12, width, height);
  if (!threads) {
    band all{pix, stride, width, out, 0, height};
    convertBand(&all);
    return;
  }
  const auto& bands = threads->bands;
  const uint64_t frame = ++threads->frames;
  int offered = 0;
  for (size_t k = 1; k < bands.size(); ++k) offered += threads->workers[k - 1].thread ? 1 : 0;
  threads->pending.store(offered, std::memory_order_relaxed);
  for (size_t k = 1; k < bands.size(); ++k) {
    auto& w = threads->workers[k - 1];
    w.job = {pix, stride, width, out, bands[k].first, bands[k].second};
    if (w.thread) {
      w.offer.store(frame, std::memory_order_release);
      SetEvent(w.go);
    } else {
      convertBand(&w.job);  // no thread: converted here, at once
    }
  }
  band first{pix, stride, width, out, bands[0].first, bands[0].second};
  convertBand(&first);
  // On a busy computer a woken thread may not run for longer than a band
  // takes: the caller converts every band that no thread has begun, rather
  // than wait for the thread to be scheduled.
  bool lastHere = offered == 0;
  for (size_t k = 1; k < bands.size(); ++k) {
    auto& w = threads->workers[k - 1];
    if (!w.thread || !claim(w, frame)) continue;
    convertBand(&w.job);
    if (threads->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) lastHere = true;
  }
  if (!lastHere) WaitForSingleObject(threads->done, INFINITE);
}
