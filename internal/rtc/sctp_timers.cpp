#include "internal/rtc/sctp_timers.h"

namespace rtc {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFine{10};
constexpr milliseconds kCoarse{50};
constexpr milliseconds kIdle{250};
constexpr milliseconds kFineAfterData{100};
// A delayed SACK goes out 200 ms after the DATA it acknowledges.
constexpr milliseconds kCoarseAfterData{300};

int64_t nanos(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

milliseconds SctpTimerInterval(bool unacknowledged, std::chrono::nanoseconds sinceData) {
  if (unacknowledged || sinceData < kFineAfterData) return kFine;
  if (sinceData < kCoarseAfterData) return kCoarse;
  return kIdle;
}

bool SctpCarriesData(ByteView packet) {
  size_t at = 12;  // past the common header
  while (at + 4 <= packet.size()) {
    const uint8_t type = packet[at];
    if (type == 0 || type == 64) return true;  // DATA, I-DATA
    const size_t len = size_t(packet[at + 2]) << 8 | packet[at + 3];
    if (len < 4) return false;
    at += (len + 3) & ~size_t(3);
  }
  return false;
}

SctpTimerLoop::SctpTimerLoop(base::Clock& clock, Hooks hooks)
    : clock_(clock),
      hooks_(std::move(hooks)),
      lastData_(nanos(clock.Now()) - std::chrono::nanoseconds(kCoarseAfterData).count()),
      thread_([this] { run(); }) {}

SctpTimerLoop::~SctpTimerLoop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SctpTimerLoop::NoteData(bool inbound) {
  // Both stores and loads are sequentially consistent, so either this call
  // sees the thread's long wait or the thread sees this DATA.
  if (inbound) lastData_.store(nanos(clock_.Now()));
  else outbound_.fetch_add(1);
  if (waitingMs_.load() <= kFine.count()) return;
  {
    std::lock_guard l(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

milliseconds SctpTimerLoop::Waiting() { return milliseconds(waitingMs_.load()); }

void SctpTimerLoop::run() {
  base::SteadyTime last = clock_.Now(), lastSecond = last;
  base::SteadyTime::duration carried{0};
  std::unique_lock lock(mu_);
  while (!stop_) {
    const base::SteadyTime now = clock_.Now();
    const int64_t data = lastData_.load();
    const uint64_t outbound = outbound_.load();
    lock.unlock();
    const milliseconds interval = SctpTimerInterval(hooks_.unacknowledged(), std::chrono::nanoseconds(nanos(now) - data));
    lock.lock();
    woken_ = false;
    waitingMs_.store(interval.count());
    // DATA noted since `data` was read may have seen the shorter wait before
    // and not woken the thread: look again.
    if (interval > kFine && (lastData_.load() != data || outbound_.load() != outbound)) continue;
    clock_.WaitUntil(cv_, lock, now + interval, [&] { return stop_ || woken_; });
    waitingMs_.store(0);
    if (stop_) return;
    const base::SteadyTime t = clock_.Now();
    carried += t - last;
    last = t;
    const auto ms = std::chrono::duration_cast<milliseconds>(carried);
    carried -= ms;
    lock.unlock();
    hooks_.handle(static_cast<uint32_t>(ms.count()));
    if (t - lastSecond >= std::chrono::seconds(1)) {
      lastSecond = t;
      if (hooks_.everySecond) hooks_.everySecond(t);
    }
    lock.lock();
  }
}

}  // namespace rtc
