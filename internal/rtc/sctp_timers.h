// usrsctp's timers, driven by a thread of ours instead of the library's own,
// which wakes every 10 ms for the life of the process. Ours ticks finely only
// while DATA is on its way: ours not yet acknowledged (retransmission, fast
// recovery) or the peer's just received (a delayed SACK is due within
// 200 ms). An idle association has only its heartbeat timer running, a
// second or more long, so the thread then ticks every 250 ms.
//
//   SctpTimerLoop loop(clock, {.handle = usrsctp_handle_timers, ...});
//   loop.NoteData(/*inbound=*/true);  // a packet carrying DATA came in
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/rtc/transport.h"

namespace rtc {

// How long the timers may wait for their next turn: 10 ms while data of ours
// is unacknowledged or within 100 ms of the peer's DATA, 50 ms up to 300 ms
// after it, else 250 ms.
std::chrono::milliseconds SctpTimerInterval(bool unacknowledged, std::chrono::nanoseconds sinceData);

// True when the SCTP packet carries a DATA or I-DATA chunk. A packet too
// short or with a malformed chunk reads as carrying none after that chunk.
bool SctpCarriesData(ByteView packet);

class SctpTimerLoop {
 public:
  struct Hooks {
    std::function<void(uint32_t elapsedMs)> handle;      // advances the library's timers
    std::function<bool()> unacknowledged;                // any association has data in flight
    std::function<void(base::SteadyTime)> everySecond;   // may be empty
  };
  SctpTimerLoop(base::Clock& clock, Hooks hooks);
  ~SctpTimerLoop();
  SctpTimerLoop(const SctpTimerLoop&) = delete;
  SctpTimerLoop& operator=(const SctpTimerLoop&) = delete;

  // A packet carrying DATA passed; wakes a resting thread to tick finely.
  // Only the peer's DATA opens the window after it (a delayed SACK of ours
  // may be due); ours keeps the ticks fine while it is unacknowledged.
  void NoteData(bool inbound);
  // The wait the thread is in now, 0 between waits; for tests.
  std::chrono::milliseconds Waiting();

 private:
  void run();

  base::Clock& clock_;
  const Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Clock nanoseconds of the last DATA; the packet path only stores it,
  // and locks only to wake a thread in a wait longer than the finest.
  std::atomic<int64_t> lastData_;
  std::atomic<int64_t> waitingMs_{0};
  std::atomic<uint64_t> outbound_{0};  // DATA packets of ours so far
  bool woken_ = false;  // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace rtc
